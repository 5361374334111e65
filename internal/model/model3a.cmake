# Snapshot, remote backup, share-link and account-secret records.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(internal_model PUBLIC internal_cron PkgConfig::SODIUM)

sundrel_test(internal_model_records3a_test
  SOURCES snapshot_test.cpp remote_backup_test.cpp file_sharing_test.cpp account_secret_test.cpp records3a_store_test.cpp
  DEPS internal_model vask_database_testing vask_database_migrator vask_logger_testing nlohmann_json::nlohmann_json
  LABELS postgres)
target_compile_definitions(internal_model_records3a_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
