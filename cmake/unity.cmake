# Unity batches for a clean build (VANTORIX_UNITY, the `ci` preset): the target's .cpp files are
# compiled a few at a time as one translation unit, so the shared headers are parsed and their
# templates instantiated once per batch instead of once per file.
#
# The files of one folder share a namespace and often a file-local helper name (`T`, `row`,
# `touch`), which would collide inside a batch; so no batch holds two files of one folder: the
# files go round the batches in folder order and there are at least as many batches as the
# largest folder has files.
function(vantorix_unity_batches target)
  if(NOT VANTORIX_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(folders)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    # Files with their own flags or includes are compiled alone, as CMake would anyway.
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    get_source_file_property(incs ${src} INCLUDE_DIRECTORIES)
    if(defs OR incs)
      continue()
    endif()
    get_filename_component(folder ${src} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED files_${key})
      list(APPEND folders ${key})
      set(files_${key})
    endif()
    list(APPEND files_${key} ${src})
  endforeach()
  set(files)
  set(largest 0)
  foreach(key IN LISTS folders)
    list(LENGTH files_${key} count)
    if(count GREATER largest)
      set(largest ${count})
    endif()
    list(APPEND files ${files_${key}})
  endforeach()
  list(LENGTH files n)
  math(EXPR batches "(${n} + 7) / 8")
  if(largest GREATER batches)
    set(batches ${largest})
  endif()
  # One counter round the batches over the files folder by folder: a folder's files land in
  # different batches, and the batches come out even.
  set(i 0)
  foreach(src IN LISTS files)
    math(EXPR group "${i} % ${batches}")
    set_property(SOURCE ${src} PROPERTY UNITY_GROUP "batch${group}")
    math(EXPR i "${i} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
