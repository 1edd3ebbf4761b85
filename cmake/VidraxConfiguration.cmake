# The configuration text of the banner and -buildconf, read from the build
# itself: an "--enable-..." entry for every dependency library that the
# given targets really link (directly or through the libraries they link),
# and for every feature that a linked library declares with
# vidrax_feature(), so the text stays true as libraries and features land.

# Dependency libraries by the names CMake links them under (imported
# targets, pkg-config targets or plain library names, matched in lower
# case), and the entry each gives.
set(_vidrax_dependency_entries
  "^(zlib::zlib|z|libz|pkgconfig::.*zlib.*)$" "--enable-zlib"
  "^(bzip2::bzip2|bz2|libbz2|pkgconfig::.*bz(ip)?2.*)$" "--enable-bzlib"
  "^(liblzma::liblzma|lzma|liblzma|pkgconfig::.*lzma.*)$" "--enable-lzma"
  "^(gnutls|libgnutls|pkgconfig::.*gnutls.*)$" "--enable-gnutls"
  "^(dav1d|libdav1d|pkgconfig::.*dav1d.*)$" "--enable-libdav1d"
  "^(speex|libspeex|pkgconfig::.*speex.*)$" "--enable-libspeex"
  "^(drm|libdrm|pkgconfig::.*drm.*)$" "--enable-libdrm"
  "^(udev|libudev|pkgconfig::.*udev.*)$" "--enable-libudev"
)

# Declares that target compiles the named feature (e.g. "v4l2-m2m"); the
# configuration text then has "--enable-<name>" whenever target is linked.
function(vidrax_feature target name)
  set_property(TARGET ${target} APPEND PROPERTY VIDRAX_FEATURES ${name})
endfunction()

# Every item target links, through the whole closure of linked targets.
function(_vidrax_link_closure out)
  set(_pending ${ARGN})
  set(_seen)
  while(_pending)
    list(POP_FRONT _pending _item)
    # $<LINK_ONLY:x> is how a static library passes on its private links.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _item "${_item}")
    if(_item MATCHES "^\\$<" OR _item IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen "${_item}")
    if(TARGET ${_item})
      get_target_property(_type ${_item} TYPE)
      get_target_property(_links ${_item} INTERFACE_LINK_LIBRARIES)
      if(_links)
        list(APPEND _pending ${_links})
      endif()
      if(NOT _type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(_imported ${_item} IMPORTED)
        if(NOT _imported)
          get_target_property(_links ${_item} LINK_LIBRARIES)
          if(_links)
            list(APPEND _pending ${_links})
          endif()
        endif()
      endif()
    endif()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# Sets out to base followed by the entries of what the targets link:
# dependency libraries in the table's order, then features by name.
function(vidrax_configuration_text out base)
  _vidrax_link_closure(_closure ${ARGN})
  set(_found)
  set(_features)
  foreach(_item IN LISTS _closure)
    string(TOLOWER "${_item}" _name)
    get_filename_component(_file "${_name}" NAME_WE)
    set(_table ${_vidrax_dependency_entries})
    while(_table)
      list(POP_FRONT _table _pattern _entry)
      if(_name MATCHES "${_pattern}" OR _file MATCHES "${_pattern}")
        list(APPEND _found ${_entry})
      endif()
    endwhile()
    if(TARGET ${_item})
      get_target_property(_declared ${_item} VIDRAX_FEATURES)
      if(_declared)
        list(APPEND _features ${_declared})
      endif()
    endif()
  endforeach()
  set(_text "${base}")
  set(_table ${_vidrax_dependency_entries})
  while(_table)
    list(POP_FRONT _table _pattern _entry)
    if(_entry IN_LIST _found)
      string(APPEND _text " ${_entry}")
    endif()
  endwhile()
  list(REMOVE_DUPLICATES _features)
  list(SORT _features)
  foreach(_feature IN LISTS _features)
    string(APPEND _text " --enable-${_feature}")
  endforeach()
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()
