# Run by "cmake --install": installs a desktop entry whose Exec line names the program by the
# path it is installed at, since the install prefix need not be on PATH (/opt/...).
#   qb_install_desktop_entry(<entry> <destination folder> <program path>)
# The entry's "Exec=QuilletBackupClient" becomes "Exec=<program path>", quoted as desktop
# entries quote an argument when the path holds a reserved character. The entry is written
# where it goes (under DESTDIR), never staged in the build tree, so that an install run as root
# leaves nothing of root's there.
function(qb_install_desktop_entry entry destination program)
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
  # A plain replacement: a regular expression's replacement would take a level of backslashes.
  string(REPLACE "\nExec=QuilletBackupClient" "\nExec=${program}" text "${text}")
  get_filename_component(name "${entry}" NAME)
  set(installed "${destination}/${name}")
  message(STATUS "Installing: $ENV{DESTDIR}${installed}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${destination}")
  file(WRITE "$ENV{DESTDIR}${installed}" "${text}")
  file(CHMOD "$ENV{DESTDIR}${installed}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # Listed for the install manifest as file(INSTALL) lists what it installs.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES};${installed}" PARENT_SCOPE)
endfunction()
