# ZFS detection, the dedup table information and the backend selection at
# start-up; the tests run stand-in OpenZFS tools from PATH, the dedup
# information over a real PostgreSQL.
target_sources(internal_storage PRIVATE ${CMAKE_CURRENT_LIST_DIR}/zfs_detect.cpp)
sundrel_test(internal_storage_zfs_detect_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zfs_detect_test.cpp
  DEPS internal_storage vask_database_testing vask_logger_testing nlohmann_json::nlohmann_json
  LABELS postgres)
