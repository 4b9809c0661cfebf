# Run by "cmake --install": installs a desktop entry whose Exec line names the program by the
# path it is installed at, since the install prefix need not be on PATH (/opt/...).
#   qb_install_desktop_entry(<entry> <staging folder> <destination folder> <program path>)
# The entry's "Exec=QuilletBackupClient" becomes "Exec=<program path>", quoted as desktop
# entries quote an argument when the path holds a reserved character.
function(qb_install_desktop_entry entry staging destination program)
  if(program MATCHES "[^A-Za-z0-9/._+-]")
    # Inside quotes: \ " ` $ are escaped with a backslash, and the backslashes doubled again
    # for the value's own escapes; % is %%.
    string(REPLACE "\\" "\\\\" quoted "${program}")
    string(REGEX REPLACE "([\"`$])" "\\\\\\1" quoted "${quoted}")
    string(REPLACE "\\" "\\\\" quoted "${quoted}")
    string(REPLACE "%" "%%" quoted "${quoted}")
    set(program "\"${quoted}\"")
  endif()
  file(READ "${entry}" text)
  string(REGEX REPLACE "(^|\n)Exec=QuilletBackupClient" "\\1Exec=${program}" text "${text}")
  get_filename_component(name "${entry}" NAME)
  file(MAKE_DIRECTORY "${staging}")
  file(WRITE "${staging}/${name}" "${text}")
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${staging}/${name}")
  # file(INSTALL) lists the file for the install manifest in this function's scope.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
