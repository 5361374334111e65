# The ZFS backend, second half: the firmware tools' command lines, the ZFS
# utilities, the sub-tasks and the service's change operations that queue
# them (pools, members, hot spares, scrubs).
target_sources(internal_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zfs_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_subtask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_ops.cpp)

sundrel_test(internal_storage_zfs_util_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_util_test.cpp
  DEPS internal_storage)

# The sub-tasks against the stand-in tools and daemon.
sundrel_test(internal_storage_zfs_subtask_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_subtask_test.cpp
  DEPS internal_storage platform_testing_platformd platform_control nlohmann_json::nlohmann_json
  SANDBOX)

# The task outcome events and the placeholders of steps that never ran.
target_sources(internal_storage PRIVATE ${CMAKE_CURRENT_LIST_DIR}/zfs_task_events.cpp)
sundrel_test(internal_storage_zfs_task_events_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_task_events_test.cpp
  DEPS internal_storage)

# The pool operations over a real PostgreSQL, with a command runner on PATH
# that records and fails every privileged command.
sundrel_test(internal_storage_zfs_pool_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_pool_ops_test.cpp
  DEPS internal_storage vask_config vask_database_testing vask_database_migrator vask_logger_testing
       vask_observer_subscriber nlohmann_json::nlohmann_json
  LABELS postgres)
target_compile_definitions(internal_storage_zfs_pool_ops_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")

# The SMART self-tests of disks and cache slots against the sandbox's
# smartctl and a real PostgreSQL, with the restore of a test left running.
target_sources(internal_storage PRIVATE ${CMAKE_CURRENT_LIST_DIR}/zfs_smart_ops.cpp)
sundrel_test(internal_storage_zfs_smart_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_smart_ops_test.cpp
  DEPS internal_storage platform_testing_platformd platform_control vask_config vask_database_testing
       vask_database_migrator vask_logger_testing vask_observer_subscriber nlohmann_json::nlohmann_json
  LABELS postgres SANDBOX)
target_compile_definitions(internal_storage_zfs_smart_ops_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")

# The read-cache operations, their steps and the cache-slot erase over a real
# PostgreSQL, with a command runner on PATH that records every privileged
# command, fails the ones it is told to and answers the partition query.
target_sources(internal_storage PRIVATE ${CMAKE_CURRENT_LIST_DIR}/zfs_cache_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_cache_ops_steps.cpp)

# The managers Connect starts: hot spares, foreign disks, io statistics.
target_sources(internal_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zfs_hot_spare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_foreign_disk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_iostat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_managers.cpp)
sundrel_test(internal_storage_zfs_cache_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_cache_ops_test.cpp
  DEPS internal_storage vask_config vask_database_testing vask_database_migrator vask_logger_testing
       vask_observer_subscriber nlohmann_json::nlohmann_json
  LABELS postgres)
target_compile_definitions(internal_storage_zfs_cache_ops_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")

# The managers against stand-in tools on PATH; their start through Connect
# over a real PostgreSQL.
sundrel_test(internal_storage_zfs_managers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_managers_test.cpp
  DEPS internal_storage vask_config vask_database_testing vask_database_migrator vask_logger_testing
       vask_observer_subscriber nlohmann_json::nlohmann_json
  LABELS postgres)
target_compile_definitions(internal_storage_zfs_managers_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")

# The cache, spare and member operations and the managers against the
# sandbox's stand-ins.
sundrel_test(internal_storage_zfs_sandbox_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_sandbox_ops_test.cpp
  DEPS internal_storage platform_testing_platformd platform_control vask_config vask_database_testing
       vask_database_migrator vask_logger_testing vask_observer_subscriber nlohmann_json::nlohmann_json
  LABELS postgres SANDBOX)
target_compile_definitions(internal_storage_zfs_sandbox_ops_test PRIVATE
  SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
