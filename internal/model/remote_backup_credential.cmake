# The credential cryptor seals with the shared sealed box.
target_link_libraries(internal_model PUBLIC pkg_sealedbox)
