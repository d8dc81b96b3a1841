# install_config_file(SOURCE DESTINATION) installs SOURCE as DESTINATION, an
# absolute path under /etc: the programs and units read their configuration
# there whatever the install prefix.  DESTDIR is honoured.  A file already in
# place is kept, so that a second cmake --install leaves what the
# administrator wrote alone.
function(install_config_file source destination)
  get_filename_component(source "${source}" ABSOLUTE)
  get_filename_component(dir "${destination}" DIRECTORY)
  get_filename_component(name "${destination}" NAME)
  install(CODE "if(EXISTS \"\$ENV{DESTDIR}${destination}\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}${destination}\")
  else()
    file(INSTALL DESTINATION \"${dir}\" TYPE FILE RENAME \"${name}\" FILES \"${source}\")
  endif()")
endfunction()
