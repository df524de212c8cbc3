# SPDX-License-Identifier: MIT
# A scratch copy of the sources for a test that runs a make target, so that
# nothing it does reaches the tree (and the build) that CTest runs from. The
# tests run make without the MAKEFLAGS and ARCH of a make test that runs
# them, which would pass on its architecture.

# Copies SOURCE_DIR as it stands to WORK/src, as a release holds it: without
# git's files and without what builds wrote. A checkout's copy keeps an
# empty .git, which is all that the targets look at before they need git.
function(copy_sources)
  file(GLOB entries LIST_DIRECTORIES true "${SOURCE_DIR}/*" "${SOURCE_DIR}/.[a-z]*")
  file(MAKE_DIRECTORY "${WORK}/src")
  foreach(entry IN LISTS entries)
    get_filename_component(name "${entry}" NAME)
    if(NOT name MATCHES "^(build|build-.*|obj-.*|[.]git|[.]gitignore|[.]gitattributes)$")
      file(COPY "${entry}" DESTINATION "${WORK}/src")
    endif()
  endforeach()
  file(REMOVE_RECURSE "${WORK}/src/fuzz/corpus-work")
  if(EXISTS "${SOURCE_DIR}/.git" AND KEEP_CHECKOUT)
    file(MAKE_DIRECTORY "${WORK}/src/.git")
  endif()
endfunction()
