# The LVM/Btrfs backend's event callbacks and its firmware state streams with
# their staleness monitors.
target_sources(internal_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lvm_callbacks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lvm_streams.cpp)
# The callbacks over a real PostgreSQL.
sundrel_test(internal_storage_lvm_callbacks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lvm_callbacks_test.cpp
  DEPS internal_storage vask_observer_subscriber vask_logger_testing vask_database_testing vask_database_migrator
  LABELS postgres)
target_compile_definitions(internal_storage_lvm_callbacks_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
# The streams against the firmware stand-in's gRPC server on a real socket.
sundrel_test(internal_storage_lvm_streams_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lvm_streams_test.cpp
  DEPS internal_storage platform_contracts vask_observer_subscriber vask_logger_testing vask_database_testing
       vask_database_migrator
  LABELS postgres)
target_compile_definitions(internal_storage_lvm_streams_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
# The streams against platformd's firmware stand-in.
sundrel_test(internal_storage_lvm_streams_platformd_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lvm_streams_platformd_test.cpp
  DEPS internal_storage platform_testing_platformd vask_logger_testing vask_database_testing vask_database_migrator
       nlohmann_json::nlohmann_json
  LABELS postgres SANDBOX)
target_compile_definitions(internal_storage_lvm_streams_platformd_test PRIVATE
  SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
