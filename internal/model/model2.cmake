# Shared drives, drive properties, encryption, settings and file resource records.
target_link_libraries(internal_model PUBLIC sundrel_proto pkg_osext internal_xattr)

sundrel_test(internal_model_drives_records_test
  SOURCES shared_drive_test.cpp setting_test.cpp file_resource_test.cpp
  DEPS internal_model vask_database_testing vask_database_migrator nlohmann_json::nlohmann_json LABELS postgres)
target_compile_definitions(internal_model_drives_records_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
