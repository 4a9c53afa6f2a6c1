# The lists a deployment sets when the suite is built. Each is a CMake list or
# a comma-separated list alike ("a;b" or "a,b"); every item must match its
# pattern, or the configure stops naming the setting. The code gets the items
# joined by commas in the variable <setting>_JOINED, so no character outside
# an item's pattern ever reaches a compiler's command line.

# hv_deployment_list(<setting> <default> <description> <item pattern> <what an item is>)
function(hv_deployment_list setting default description pattern what)
  set(${setting} "${default}" CACHE STRING "${description}")
  string(REPLACE "," ";" items "${${setting}}")
  set(checked)
  foreach(item IN LISTS items)
    if(item STREQUAL "")
      continue()
    endif()
    if(NOT item MATCHES "^${pattern}$")
      message(FATAL_ERROR "${setting}: \"${item}\" is not ${what}; "
        "give the items separated by \",\" or \";\"")
    endif()
    list(APPEND checked "${item}")
  endforeach()
  list(JOIN checked "," joined)
  set(${setting}_JOINED "${joined}" PARENT_SCOPE)
endfunction()

set(hv_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
hv_deployment_list(HV_ACCEPTED_SIP_DOMAINS "halvo.test"
  "SIP domains whose sub-domains accounts may use (a list)"
  "${hv_label}(\\.${hv_label})*"
  "a domain name (labels of letters, digits and inner '-', separated by dots)")
# The default is the test extension of tests/extension (its id follows from
# the public key in its manifest); a deployment names its own.
hv_deployment_list(HV_CHROME_EXTENSION_IDS "nafimhdkiodemakgcoikbehmemggmmgj"
  "Chrome extension ids whose origin the WebSocket endpoint accepts (a list)"
  "[a-p]+"
  "a Chrome extension id (the letters a to p)")
