# System, storage and device records; system events, logs and notification
# settings; NFS, service, iSCSI and SMB records; pool job, analytics and
# client notification records.
find_package(date CONFIG REQUIRED)
target_link_libraries(internal_model PUBLIC orvane_pkg_storage orvane_pkg_system date::date-tz)

sundrel_test(internal_model_records3b_test
  SOURCES records3b_test.cpp records3b_store_test.cpp
  DEPS internal_model vask_database_testing vask_database_migrator nlohmann_json::nlohmann_json LABELS postgres)
target_compile_definitions(internal_model_records3b_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
