# What Debian wants beside the programs: the licence, the release history, the
# manual pages, and for desktops the AppStream metainfo and the shell completion.
# Everything is made from sources in the repository at build time.

set(KV_PKG_DOCDIR share/doc/kv-usb-boot-helper)
find_program(SCDOC scdoc REQUIRED)
find_program(GZIP gzip REQUIRED)
find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog REQUIRED)

# The changelog's first entry is the release: its date goes into the manual pages
# and the metainfo, so that a rebuild of the same release makes the same files.
set(kv_changelog ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kv_changelog})
execute_process(COMMAND ${DPKG_PARSECHANGELOG} -l ${kv_changelog} -S Timestamp
                OUTPUT_VARIABLE KV_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND date -u -d @${KV_RELEASE_EPOCH} +%F
                OUTPUT_VARIABLE KV_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# gzip -n: no name or time stamp in the header, so the bytes depend on the text only.
function(kv_gzip in out)
  add_custom_command(OUTPUT ${out}
                     COMMAND sh -c "\"$1\" -9nc \"$2\" > \"$3\"" sh ${GZIP} ${in} ${out}
                     DEPENDS ${in} VERBATIM)
endfunction()

set(kv_doc_outputs)
foreach(page kvboot.1 kv-usb-boot-helper.1)
  set(src ${PROJECT_SOURCE_DIR}/docs/${page}.scd)
  set(roff ${CMAKE_CURRENT_BINARY_DIR}/${page})
  add_custom_command(OUTPUT ${roff}
                     COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${KV_RELEASE_EPOCH}
                             sh -c "\"$1\" < \"$2\" > \"$3\"" sh ${SCDOC} ${src} ${roff}
                     DEPENDS ${src} VERBATIM)
  kv_gzip(${roff} ${roff}.gz)
  install(FILES ${roff}.gz DESTINATION share/man/man1)
  list(APPEND kv_doc_outputs ${roff} ${roff}.gz)
endforeach()

kv_gzip(${kv_changelog} ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
list(APPEND kv_doc_outputs ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz debian/copyright DESTINATION ${KV_PKG_DOCDIR})

add_custom_target(kv_docs ALL DEPENDS ${kv_doc_outputs})

# AppStream wants a reverse-DNS id. The project has no domain of its own yet, so
# this one, like the maintainer's address, is under the reserved .invalid.
set(KV_APPSTREAM_ID invalid.kv_usb_boot_helper.kv_usb_boot_helper)
set(KV_HOMEPAGE https://kv-usb-boot-helper.invalid/)
set(KV_METAINFO ${CMAKE_CURRENT_BINARY_DIR}/${KV_APPSTREAM_ID}.metainfo.xml)
configure_file(kv-usb-boot-helper.metainfo.xml.in ${KV_METAINFO} @ONLY)
install(FILES ${KV_METAINFO} DESTINATION share/metainfo)

install(FILES bash-completion/kvboot DESTINATION share/bash-completion/completions)
