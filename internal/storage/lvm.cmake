# The LVM/Btrfs backend: state caches, space conversion, service frame, cache
# initialisation, scrub statistics, pool state merge and reconciliation.
target_sources(internal_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lvm_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lvm_space_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lvm_scrub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lvm_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lvm_merge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lvm_reconcile.cpp)
target_link_libraries(internal_storage PUBLIC vask_grpc_client)
sundrel_test(internal_storage_lvm_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lvm_cache_test.cpp ${CMAKE_CURRENT_LIST_DIR}/lvm_space_pool_test.cpp
  DEPS internal_storage vask_observer_subscriber)
# The service frame, cache initialisation, merge and reconciliation over a
# real PostgreSQL.
sundrel_test(internal_storage_lvm_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lvm_service_test.cpp
  DEPS internal_storage vask_observer_subscriber vask_database_testing vask_database_migrator nlohmann_json::nlohmann_json
  LABELS postgres)
target_compile_definitions(internal_storage_lvm_service_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
# The legacy pool's storage ID on file systems with and without birth times,
# mounted inside the sandbox.
sundrel_test(internal_storage_legacy_homes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/legacy_homes_test.cpp
  DEPS internal_storage platform_testing SANDBOX)
# Scrub statistics and the cache-policy revert against the firmware tool
# stand-ins.
sundrel_test(internal_storage_lvm_tools_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lvm_scrub_test.cpp
  DEPS internal_storage platform_testing_platformd vask_database_testing vask_database_migrator
  LABELS postgres SANDBOX)
target_compile_definitions(internal_storage_lvm_tools_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
