# The ZFS backend, first half: the pool status document and its parser, the
# pool, disk and cache-slot caches, the group builder, the pool record
# assembly and the ZFS scrub statistics.
target_sources(internal_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_disk_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_disk_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_groups.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_scrub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_service.cpp)

sundrel_test(internal_storage_zfs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_status_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_cache_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zfs_disk_cache_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zfs_groups_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_record_test.cpp
  DEPS internal_storage vask_logger_testing nlohmann_json::nlohmann_json)
target_compile_definitions(internal_storage_zfs_test PRIVATE
  ZFS_STATUS_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/zfs_status")

# The scrub statistics against stand-in tools on PATH.
sundrel_test(internal_storage_zfs_scrub_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_scrub_test.cpp DEPS internal_storage)

# The service record's start-up load over a real PostgreSQL.
sundrel_test(internal_storage_zfs_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_service_test.cpp
  DEPS internal_storage vask_config vask_database_testing vask_database_migrator vask_logger_testing
       nlohmann_json::nlohmann_json
  LABELS postgres)
target_compile_definitions(internal_storage_zfs_service_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")

# The request checks over the caches.
target_sources(internal_storage PRIVATE ${CMAKE_CURRENT_LIST_DIR}/zfs_validation.cpp)
sundrel_test(internal_storage_zfs_validation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_validation_test.cpp DEPS internal_storage)

# The disk records as the pools see them and the expansion units; the
# drive-failure analytics row both backends write is tested here.
target_sources(internal_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zfs_disks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_expansions.cpp)
sundrel_test(internal_storage_zfs_disks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_disks_test.cpp
  DEPS internal_storage vask_logger_testing)
sundrel_test(internal_storage_drive_failure_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/drive_failure_record_test.cpp
  DEPS internal_storage vask_database_testing vask_database_migrator vask_logger_testing nlohmann_json::nlohmann_json
  LABELS postgres)
target_compile_definitions(internal_storage_drive_failure_record_test PRIVATE
  SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")

# The pool refresh as a merge of one status document into the pool cache,
# and the serialiser that keeps whole refreshes from interleaving.
target_sources(internal_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zfs_refresh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_refresh_serialiser.cpp)
sundrel_test(internal_storage_zfs_refresh_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_refresh_test.cpp
  DEPS internal_storage vask_logger_testing)
sundrel_test(internal_storage_zfs_refresh_serialiser_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_refresh_serialiser_test.cpp
  DEPS internal_storage vask_logger_testing)
sundrel_test(internal_storage_zfs_refresh_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_refresh_service_test.cpp
  DEPS internal_storage vask_database_testing vask_database_migrator vask_logger_testing
  LABELS postgres)
target_compile_definitions(internal_storage_zfs_refresh_service_test PRIVATE
  SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")

# The service frame: Connect, the import-service watch and the pool poll
# against a stand-in pool tool and the drive-config daemon stand-in,
# Disconnect and PostRestore over a real PostgreSQL.
target_sources(internal_storage PRIVATE ${CMAKE_CURRENT_LIST_DIR}/zfs_connect.cpp)
sundrel_test(internal_storage_zfs_connect_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_connect_test.cpp
  DEPS internal_storage client platform_zdcd vask_config vask_database_testing vask_database_migrator vask_logger_testing
       nlohmann_json::nlohmann_json
  LABELS postgres)
target_compile_definitions(internal_storage_zfs_connect_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")

# The firmware state streams (disk slots, cache slots, expansion units) and
# the cache-slot refresh, against the firmware stand-in's gRPC server on a
# real socket and a stand-in pool tool, over a real PostgreSQL.
target_sources(internal_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zfs_streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_cache_slots.cpp)
sundrel_test(internal_storage_zfs_streams_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_streams_test.cpp
  DEPS internal_storage platform_contracts vask_config vask_database_testing vask_database_migrator vask_logger_testing
       vask_observer_subscriber nlohmann_json::nlohmann_json
  LABELS postgres)
target_compile_definitions(internal_storage_zfs_streams_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
sundrel_test(internal_storage_zfs_cache_slots_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_cache_slots_test.cpp DEPS internal_storage)

# The backend's own event callbacks over a real PostgreSQL and a stand-in
# pool tool.
target_sources(internal_storage PRIVATE ${CMAKE_CURRENT_LIST_DIR}/zfs_callbacks.cpp)
sundrel_test(internal_storage_zfs_callbacks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_callbacks_test.cpp
  DEPS internal_storage vask_config vask_database_testing vask_database_migrator vask_logger_testing
       vask_observer_subscriber nlohmann_json::nlohmann_json
  LABELS postgres)
target_compile_definitions(internal_storage_zfs_callbacks_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")

# The backend against the sandbox's stand-ins: the pool tool's model on the
# sandbox clock and platformd's firmware streams, over a real PostgreSQL.
sundrel_test(internal_storage_zfs_platformd_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_platformd_test.cpp
  DEPS internal_storage platform_testing_platformd platform_control vask_config vask_database_testing
       vask_database_migrator vask_logger_testing vask_observer_subscriber nlohmann_json::nlohmann_json
  LABELS postgres SANDBOX)
target_compile_definitions(internal_storage_zfs_platformd_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
