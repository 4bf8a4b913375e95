# Debian's hardening flags for every target of the normal build, which is the tree the package is
# made from: a strong stack protector, checked string and memory calls, format-string checks,
# position-independent executables and a read-only relocation table bound at start. They come
# from dpkg-buildflags (hardening=+all) where it is installed, so DEB_BUILD_OPTIONS,
# DEB_BUILD_MAINT_OPTIONS and DEB_*FLAGS_APPEND/PREPEND reach the build as in any Debian package;
# the set below is the fallback. A builder's own hardening= lists are applied on top of +all in
# one key (dpkg-buildflags reads only the last hardening= it is given, so
# hardening=-stackprotector alone would drop bind-now and the rest as well).
#
# The optimisation level and debug information stay the build type's (and KELVO_DEBUG_INFO's),
# except that DEB_BUILD_OPTIONS=noopt is honoured: dpkg-buildflags then gives -O0, which comes
# after the build type's -O2 and so wins, and no _FORTIFY_SOURCE (the checked calls need the
# optimiser), so such a build has neither. The sanitizer and fuzz builds instrument the code
# themselves and keep all of this off.
#
# Whichever flags, the build's folders are mapped away (-ffile-prefix-map), so no path of the
# machine that built them ends up in the programs (OpenSSL's macros pass __FILE__, for one): file
# names in messages and debug information are relative to the source or build folder.
if(KELVO_SANITIZE OR KELVO_FUZZ)
  set(KELVO_HARDEN OFF)
endif()

# The checked calls need the optimiser (glibc warns without it, and warnings fail the build).
function(kelvo_add_preprocessor_flag flag)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  else()
    add_compile_options(${flag})
  endif()
endfunction()

if(KELVO_HARDEN)
  # The build folder last: where it lies inside the sources, its own mapping wins.
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
  find_program(KELVO_DPKG_BUILDFLAGS dpkg-buildflags)
  set(kelvo_dpkg_flags_ok FALSE)
  if(KELVO_DPKG_BUILDFLAGS)
    set(kelvo_hardening "+all")
    set(kelvo_maint "")
    separate_arguments(kelvo_maint_options UNIX_COMMAND "$ENV{DEB_BUILD_MAINT_OPTIONS}")
    foreach(option IN LISTS kelvo_maint_options)
      if(option MATCHES "^hardening=(.*)$")
        string(APPEND kelvo_hardening ",${CMAKE_MATCH_1}")
      else()
        string(APPEND kelvo_maint " ${option}")
      endif()
    endforeach()
    string(APPEND kelvo_maint " hardening=${kelvo_hardening}")
    set(kelvo_dpkg_flags_ok TRUE)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${kelvo_maint}" ${KELVO_DPKG_BUILDFLAGS} --get ${kind}
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
        OUTPUT_VARIABLE kelvo_flags RESULT_VARIABLE kelvo_result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT kelvo_result EQUAL 0)
        set(kelvo_dpkg_flags_ok FALSE)
        break()
      endif()
      separate_arguments(kelvo_flags_${kind} UNIX_COMMAND "${kelvo_flags}")
    endforeach()
  endif()
  if(kelvo_dpkg_flags_ok)
    message(STATUS "Hardening flags from dpkg-buildflags")
    foreach(flag IN LISTS kelvo_flags_CPPFLAGS)
      kelvo_add_preprocessor_flag(${flag})
    endforeach()
    foreach(flag IN LISTS kelvo_flags_CXXFLAGS)
      # The build type's -O and -g stand, but for noopt's -O0; dpkg's own prefix map (its working
      # folder) is replaced by the build's above.
      if((flag MATCHES "^-O[0-9sgz]?$" AND NOT flag STREQUAL "-O0") OR flag MATCHES "^-g[0-9]?$"
         OR flag MATCHES "^-f(file|debug|macro)-prefix-map=")
        continue()
      endif()
      add_compile_options(${flag})
    endforeach()
    add_link_options(${kelvo_flags_LDFLAGS})
  else()
    message(STATUS "Hardening flags: the built-in set (no dpkg-buildflags)")
    add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
    kelvo_add_preprocessor_flag(-D_FORTIFY_SOURCE=2)
    # (Debian's compilers make position-independent executables already; said here all the same.)
    add_compile_options(-fPIE)
    add_link_options(-pie -Wl,-z,relro -Wl,-z,now)
  endif()
endif()
