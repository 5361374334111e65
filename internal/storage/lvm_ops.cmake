# The LVM/Btrfs backend's stack tool sub-tasks, the mapping of its finished
# tasks to events, and its pool, disk, cache, SMART and scrub operations.
target_sources(internal_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lvm_subtask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lvm_task_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lvm_ops_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lvm_ops_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lvm_ops_disk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lvm_ops_scrub.cpp)
# The task-to-event mapping: pure functions over built tasks.
sundrel_test(internal_storage_lvm_task_events_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lvm_task_events_test.cpp
  DEPS internal_storage)
# The sub-tasks against the firmware tool stand-ins: argument vectors from
# the command log, output lines from per-verb answers.
sundrel_test(internal_storage_lvm_subtask_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lvm_subtask_test.cpp
  DEPS internal_storage platform_testing_platformd vask_observer_subscriber SANDBOX)
# The operations against the firmware tool stand-ins and a real PostgreSQL.
sundrel_test(internal_storage_lvm_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lvm_ops_test.cpp
  DEPS internal_storage platform_testing_platformd vask_observer_subscriber vask_database_testing vask_database_migrator
       nlohmann_json::nlohmann_json
  LABELS postgres SANDBOX)
target_compile_definitions(internal_storage_lvm_ops_test PRIVATE SUNDREL_MIGRATIONS_DIR="${PROJECT_SOURCE_DIR}/migrations")
