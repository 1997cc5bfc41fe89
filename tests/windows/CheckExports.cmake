# Fails unless the DLL exports exactly GetKeyStorageInterface and imports only system DLLs.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed")
endif()

# The name table: after "[Ordinal/Name Pointer] Table", lines "\t[   0] Name" up to a blank line.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "No export name table in ${DLL}")
endif()
string(SUBSTRING "${dump}" ${start} -1 table)
string(FIND "${table}" "\n\n" end)
string(SUBSTRING "${table}" 0 ${end} table)
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*" exports "${table}")
list(TRANSFORM exports REPLACE "^\\[ *[0-9]+\\] " "")
if(NOT exports STREQUAL "GetKeyStorageInterface")
  message(FATAL_ERROR "Exports: ${exports} (expected GetKeyStorageInterface alone)")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
list(TRANSFORM imports REPLACE "^DLL Name: " "")
# Windows' own libraries: the kernel, the security and crypto APIs, the shell, COM, the sockets
# and the C runtime that ships with Windows.
set(system_dlls KERNEL32.dll ADVAPI32.dll CRYPT32.dll SHELL32.dll ole32.dll bcrypt.dll WS2_32.dll
    msvcrt.dll USER32.dll)
string(TOLOWER "${system_dlls}" system_dlls)
foreach(dll IN LISTS imports)
  string(TOLOWER "${dll}" lower)
  if(NOT lower IN_LIST system_dlls)
    message(FATAL_ERROR "Imports ${dll}, which is not a Windows DLL (all imports: ${imports})")
  endif()
endforeach()
message(STATUS "Exports: ${exports}; imports: ${imports}")
