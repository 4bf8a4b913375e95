# Debian's hardening flags (dpkg-buildflags with hardening=+all on Debian 12) for every target of
# the normal build, which is the tree the package is made from: a strong stack protector, checked
# string and memory calls, format-string checks, position-independent executables and a
# read-only relocation table bound at start. The sanitizer and fuzz builds instrument the code
# themselves and keep these off.
if(KELVO_SANITIZE OR KELVO_FUZZ)
  set(KELVO_HARDEN OFF)
endif()
if(KELVO_HARDEN)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # The checked calls need the optimiser (glibc warns without it, and warnings fail the build).
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  # (Debian's compilers make position-independent executables already; said here all the same.)
  add_compile_options(-fPIE)
  add_link_options(-pie -Wl,-z,relro -Wl,-z,now)
endif()
