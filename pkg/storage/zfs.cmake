# The ZFS backend, first half: the pool status document and its parser, the
# pool, disk and cache-slot caches, the group builder, the pool record
# assembly and the ZFS scrub statistics.
target_sources(pkg_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_disk_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_disk_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_groups.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_scrub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_service.cpp)

sundrel_test(pkg_storage_zfs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_status_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_cache_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zfs_disk_cache_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zfs_groups_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_record_test.cpp
  DEPS pkg_storage vask_logger_testing nlohmann_json::nlohmann_json)
target_compile_definitions(pkg_storage_zfs_test PRIVATE
  ZFS_STATUS_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata/zfs_status")

# The scrub statistics against stand-in tools on PATH.
sundrel_test(pkg_storage_zfs_scrub_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_scrub_test.cpp DEPS pkg_storage)

# The service record's start-up load over a real PostgreSQL.
sundrel_test(pkg_storage_zfs_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_service_test.cpp
  DEPS pkg_storage vask_config vask_database_testing vask_database_migrator vask_logger_testing
       nlohmann_json::nlohmann_json
  LABELS postgres)
target_compile_definitions(pkg_storage_zfs_service_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")

# The request checks over the caches.
target_sources(pkg_storage PRIVATE ${CMAKE_CURRENT_LIST_DIR}/zfs_validation.cpp)
sundrel_test(pkg_storage_zfs_validation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_validation_test.cpp DEPS pkg_storage)

# The disk records as the pools see them and the expansion units; the
# drive-failure analytics row both backends write is tested here.
target_sources(pkg_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zfs_disks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_expansions.cpp)
sundrel_test(pkg_storage_zfs_disks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_disks_test.cpp
  DEPS pkg_storage vask_logger_testing)
sundrel_test(pkg_storage_drive_failure_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/drive_failure_record_test.cpp
  DEPS pkg_storage vask_database_testing vask_database_migrator vask_logger_testing nlohmann_json::nlohmann_json
  LABELS postgres)
target_compile_definitions(pkg_storage_drive_failure_record_test PRIVATE
  SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")

# The pool refresh as a merge of one status document into the pool cache,
# and the serialiser that keeps whole refreshes from interleaving.
target_sources(pkg_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zfs_refresh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_refresh_serialiser.cpp)
sundrel_test(pkg_storage_zfs_refresh_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_refresh_test.cpp
  DEPS pkg_storage vask_logger_testing)
sundrel_test(pkg_storage_zfs_refresh_serialiser_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_refresh_serialiser_test.cpp
  DEPS pkg_storage vask_logger_testing)
sundrel_test(pkg_storage_zfs_refresh_service_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_refresh_service_test.cpp
  DEPS pkg_storage vask_database_testing vask_database_migrator vask_logger_testing
  LABELS postgres)
target_compile_definitions(pkg_storage_zfs_refresh_service_test PRIVATE
  SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")

# The service frame: Connect, the import-service watch and the pool poll
# against a stand-in pool tool and the drive-config daemon stand-in,
# Disconnect and PostRestore over a real PostgreSQL.
target_sources(pkg_storage PRIVATE ${CMAKE_CURRENT_LIST_DIR}/zfs_connect.cpp)
sundrel_test(pkg_storage_zfs_connect_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_connect_test.cpp
  DEPS pkg_storage client platform_zdcd vask_config vask_database_testing vask_database_migrator vask_logger_testing
       nlohmann_json::nlohmann_json
  LABELS postgres)
target_compile_definitions(pkg_storage_zfs_connect_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
