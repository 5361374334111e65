// Compiles the shared precompiled headers (cmake/library_pch.h, cmake/test_pch.h); it holds no code.
