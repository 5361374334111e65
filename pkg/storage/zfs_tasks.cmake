# The ZFS backend, second half: the firmware tools' command lines, the ZFS
# utilities and the pool sub-tasks.
target_sources(pkg_storage PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zfs_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zfs_subtask.cpp)

sundrel_test(pkg_storage_zfs_util_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_util_test.cpp
  DEPS pkg_storage)

# The sub-tasks against the stand-in tools and daemon.
sundrel_test(pkg_storage_zfs_subtask_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_subtask_test.cpp
  DEPS pkg_storage platform_testing_platformd platform_control nlohmann_json::nlohmann_json
  SANDBOX)
