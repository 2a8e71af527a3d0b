# Builds the Windows Installer package with wixl, then sets in its tables
# what wixl's source format cannot say:
#  - the component conditions: a parameter is written only when its property
#    is given (LogDir also on a first install, with its default), the service
#    is started unless STARTSERVICE=0;
#  - the parameter components are permanent (attribute 16): an upgrade removes
#    the old version after installing the new one, and must not take away the
#    routes, LogDir and Debug that the administrator has in the registry; so
#    is the log folder, which holds the administrator's logs;
#  - the log folder made is LOGDIR when given, with rights for the service's
#    account (MsiLockPermissionsEx);
#  - the properties an administrator gives are secure, so that they reach the
#    part of the install that runs with the system's rights also from a full
#    user interface (wixl writes SecureCustomProperties itself, for its
#    upgrade properties only);
#  - the registry values are written after the service is created and before
#    it is started: the quoted ImagePath replaces the one that creating the
#    service wrote, and the service starts with its parameters in place.
# Run by CPack for `package` (CPACK_PRE_BUILD_SCRIPTS, with CPACK_PASAREL_*)
# or with cmake -P and -DWXS= -DOUT= -DVERSION= -DPRODUCT_CODE=.
if(NOT DEFINED WXS)
  set(WXS ${CPACK_PASAREL_WXS})
  set(OUT ${CPACK_PASAREL_MSI})
  set(VERSION ${CPACK_PACKAGE_VERSION})
  set(PRODUCT_CODE ${CPACK_PASAREL_PRODUCT_CODE})
endif()

find_program(WIXL wixl REQUIRED)
find_program(MSIBUILD msibuild REQUIRED)

function(check status out what)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what}\n${out}")
  endif()
endfunction()

# One SQL statement on the package (its text may hold semicolons).
function(sql query)
  execute_process(COMMAND ${MSIBUILD} ${OUT} -q "${query}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  check("${status}" "${out}" "${query}")
endfunction()

file(REMOVE ${OUT})
execute_process(COMMAND ${WIXL} -a x86 -D Version=${VERSION} -D ProductCode=${PRODUCT_CODE}
                        -o ${OUT} ${WXS}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
check("${status}" "${out}" "wixl ${WXS}")

# component, condition, attributes (4: its key path is a registry value;
# 16: permanent)
set(components
  "ServiceStart|STARTSERVICE <> \"0\"|0"
  "ParamLogDir|LOGDIR OR NOT WIX_UPGRADE_DETECTED|20"
  "ParamDebug|DEBUG|20")
foreach(n RANGE 39)
  list(APPEND components "ParamRoute${n}|ROUTE${n}|20")
endforeach()
foreach(row IN LISTS components)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 component)
  list(GET row 1 condition)
  list(GET row 2 attributes)
  sql("UPDATE `Component` SET `Condition` = '${condition}', `Attributes` = ${attributes} WHERE `Component` = '${component}'")
endforeach()
sql("UPDATE `Component` SET `Attributes` = 16 WHERE `Component` = 'LogFolder'")

set(secure "WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;STARTSERVICE;LOGDIR;DEBUG")
foreach(n RANGE 39)
  string(APPEND secure ";ROUTE${n}")
endforeach()
sql("UPDATE `Property` SET `Value` = '${secure}' WHERE `Property` = 'SecureCustomProperties'")

# Sequence: the registry values after InstallServices (5800) and before
# StartServices (5900); the old version removed after the new one is
# installed (wixl schedules it right after InstallValidate, where removing
# the old version would delete the service, and with it the Parameters key,
# before the new one is installed).
sql("UPDATE `InstallExecuteSequence` SET `Sequence` = 5850 WHERE `Action` = 'WriteRegistryValues'")
sql("UPDATE `InstallExecuteSequence` SET `Sequence` = 6601 WHERE `Action` = 'RemoveExistingProducts'")

# wixl writes an expandable value as a plain string, and its default-log-
# folder action as a deferred one (type 51 + 2048), which would set LOGDIR
# only inside the install script, too late for the registry value's text.
sql("UPDATE `Registry` SET `Value` = '#%[#Quendar.exe]' WHERE `Name` = 'EventMessageFile'")
sql("UPDATE `CustomAction` SET `Type` = 51 WHERE `Action` = 'DefaultLogDir'")

# The log folder the package makes is LOGDIR when it is given (a type 35
# action sets a folder's path; it must run after CostFinalize, as the
# default's action does, after it).
sql("INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('LogFolderAtLogDir', 35, 'LOGFOLDER', '[LOGDIR]')")
sql("INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('LogFolderAtLogDir', 'LOGDIR', 1001)")
sql("UPDATE `InstallExecuteSequence` SET `Sequence` = 1002 WHERE `Action` = 'DefaultLogDir'")

# The log folder's rights (Windows Installer 5.0): full control for SYSTEM and
# Administrators, modify (read, write, delete) for LocalService, the service's
# account; nothing inherited, so other users cannot read the connection log
# or the trace files.
set(rights "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;LS)")
sql("CREATE TABLE `MsiLockPermissionsEx` (`MsiLockPermissionsEx` CHAR(72) NOT NULL, \
`LockObject` CHAR(72) NOT NULL, `Table` CHAR(32) NOT NULL, `SDDLText` LONGCHAR NOT NULL, \
`Condition` CHAR(255) PRIMARY KEY `MsiLockPermissionsEx`)")
sql("INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, \
`SDDLText`) VALUES ('LogFolderRights', 'LOGFOLDER', 'CreateFolder', '${rights}')")
