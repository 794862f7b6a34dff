# TLS installation data of the HTTPS server.
#
# The HTTPS server needs a CA certificate, a server certificate issued for PluginHostName, the
# server's private key in the legacy encrypted PEM form and the key's pass phrase. A packager
# names the four files with the cache variables below. When none is given, configure generates a
# development set once into <build>/tls-dev: a local CA "Quill Plugin Host Development CA" and a
# server certificate for PluginHostName (SAN DNS:<name>, IP:127.0.0.1) with a DES-CBC encrypted
# key and a random pass phrase. The CA's own key is deleted right after signing, so that nobody
# can issue further certificates under a CA that a developer may have imported into a browser.
#
# The two certificates are embedded into the executables as the resources "SSL_CertCA" and
# "SSL_Certificate" (OBJECT library quill_ssl_resources, made by quill_tls_add_targets()). The
# key and the pass phrase are copied at build time into <build>/bin/ssl (folder 0700, files
# 0600) as SSL_PrivateKey.pem and SSL_PrivateKey.pass, where the program reads them; the CA
# certificate goes there too as ca.pem for importing it into a browser.
#
# This file also serves as the build-time copy script (cmake -P with QUILL_TLS_COPY_TO set).

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED QUILL_TLS_COPY_TO)
  # Script mode: copy the key store into QUILL_TLS_COPY_TO with owner-only permissions. The
  # folder is restricted before anything secret is put into it.
  file(MAKE_DIRECTORY "${QUILL_TLS_COPY_TO}")
  file(CHMOD "${QUILL_TLS_COPY_TO}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  foreach(pair "${QUILL_TLS_KEY}|SSL_PrivateKey.pem" "${QUILL_TLS_PASS}|SSL_PrivateKey.pass"
               "${QUILL_TLS_CA}|ca.pem")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 src)
    list(GET pair 1 name)
    file(COPY_FILE "${src}" "${QUILL_TLS_COPY_TO}/${name}")
    file(CHMOD "${QUILL_TLS_COPY_TO}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE)
  endforeach()
  file(TOUCH "${QUILL_TLS_COPY_TO}/.stamp")
  return()
endif()

set(QUILL_TLS_CA_CERT "" CACHE FILEPATH
    "PEM CA certificate (issuer of the server certificate); empty: generate a development set")
set(QUILL_TLS_SERVER_CERT "" CACHE FILEPATH "PEM server certificate for PluginHostName")
set(QUILL_TLS_SERVER_KEY "" CACHE FILEPATH "Encrypted PEM private key of the server certificate")
set(QUILL_TLS_KEY_PASSPHRASE_FILE "" CACHE FILEPATH
    "File whose first line is the pass phrase of QUILL_TLS_SERVER_KEY")

# The name goes into openssl arguments (subject and SAN), so only a plain DNS name is accepted.
if(NOT PluginHostName MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "PluginHostName '${PluginHostName}' is not a plain DNS name")
endif()

find_program(QUILL_OPENSSL_COMMAND openssl)

# Runs the openssl command; stops configure with its output when it fails.
function(_quill_tls_openssl)
  execute_process(COMMAND "${QUILL_OPENSSL_COMMAND}" ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGV0} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

# Fails configure unless the key is encrypted and belongs to the certificate.
function(_quill_tls_check_pair cert key pass)
  file(READ "${key}" key_text)
  if(NOT key_text MATCHES "Proc-Type: 4,ENCRYPTED" AND
     NOT key_text MATCHES "BEGIN ENCRYPTED PRIVATE KEY")
    message(FATAL_ERROR "TLS key ${key} is not encrypted; supply it with a pass phrase")
  endif()
  if(NOT QUILL_OPENSSL_COMMAND)
    message(WARNING "openssl command not found: cannot check that the TLS key matches ${cert}")
    return()
  endif()
  execute_process(COMMAND "${QUILL_OPENSSL_COMMAND}" x509 -in "${cert}" -noout -pubkey
    RESULT_VARIABLE rc1 OUTPUT_VARIABLE cert_pub ERROR_QUIET)
  execute_process(COMMAND "${QUILL_OPENSSL_COMMAND}" pkey -in "${key}" -passin "file:${pass}"
      -pubout -provider legacy -provider default
    RESULT_VARIABLE rc2 OUTPUT_VARIABLE key_pub ERROR_VARIABLE key_err)
  if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
    message(FATAL_ERROR "Cannot read the TLS certificate ${cert} or key ${key}:\n${key_err}")
  endif()
  if(NOT cert_pub STREQUAL key_pub)
    message(FATAL_ERROR "TLS key ${key} does not belong to certificate ${cert}")
  endif()
endfunction()

# Generates the development set into dir unless a complete, unexpired one for the same host
# name is already there.
function(_quill_tls_generate_dev_set dir)
  set(ca "${dir}/ca.pem")
  set(cert "${dir}/server.pem")
  set(key "${dir}/server.key")
  set(pass "${dir}/server.pass")
  set(stamp "${dir}/host-name")
  if(EXISTS "${ca}" AND EXISTS "${cert}" AND EXISTS "${key}" AND EXISTS "${pass}"
     AND EXISTS "${stamp}")
    file(READ "${stamp}" stamped)
    execute_process(COMMAND "${QUILL_OPENSSL_COMMAND}" x509 -in "${cert}" -noout
        -checkend 2592000
      RESULT_VARIABLE still_valid OUTPUT_QUIET ERROR_QUIET)
    if(stamped STREQUAL PluginHostName AND still_valid EQUAL 0)
      return()
    endif()
  endif()
  message(STATUS "Generating the development TLS set for '${PluginHostName}' in ${dir}")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  file(CHMOD "${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

  _quill_tls_openssl(rand -hex -out "${pass}" 32)
  # The CA: self-signed, ten years.
  _quill_tls_openssl(req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650
    -keyout "${dir}/ca.key" -out "${ca}"
    -subj "/CN=Quill Plugin Host Development CA"
    -addext "basicConstraints=critical,CA:TRUE"
    -addext "keyUsage=critical,keyCertSign,cRLSign"
    -addext "subjectKeyIdentifier=hash")
  # The server key, written directly in the legacy encrypted form. DES needs the legacy
  # provider; the check below catches an openssl that writes the key in the clear.
  _quill_tls_openssl(genrsa -traditional -des -passout "file:${pass}"
    -provider legacy -provider default -out "${key}" 2048)
  file(STRINGS "${key}" dek REGEX "^DEK-Info: DES-CBC,")
  if(NOT dek)
    file(REMOVE_RECURSE "${dir}")
    message(FATAL_ERROR "openssl did not write the TLS key DES-CBC encrypted (legacy provider?)")
  endif()
  file(WRITE "${dir}/server.ext"
    "subjectAltName=DNS:${PluginHostName},IP:127.0.0.1\n"
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectKeyIdentifier=hash\n"
    "authorityKeyIdentifier=keyid,issuer\n")
  _quill_tls_openssl(req -new -key "${key}" -passin "file:${pass}"
    -provider legacy -provider default
    -subj "/CN=${PluginHostName}" -out "${dir}/server.csr")
  execute_process(COMMAND "${QUILL_OPENSSL_COMMAND}" rand -hex 16
    OUTPUT_VARIABLE serial OUTPUT_STRIP_TRAILING_WHITESPACE)
  _quill_tls_openssl(x509 -req -sha256 -days 825 -in "${dir}/server.csr"
    -CA "${ca}" -CAkey "${dir}/ca.key" -set_serial "0x${serial}"
    -extfile "${dir}/server.ext" -out "${cert}")
  file(REMOVE "${dir}/ca.key" "${dir}/server.csr" "${dir}/server.ext")
  file(CHMOD "${key}" "${pass}" PERMISSIONS OWNER_READ OWNER_WRITE)
  file(WRITE "${stamp}" "${PluginHostName}")
endfunction()

set(_quill_tls_given "")
foreach(v QUILL_TLS_CA_CERT QUILL_TLS_SERVER_CERT QUILL_TLS_SERVER_KEY
          QUILL_TLS_KEY_PASSPHRASE_FILE)
  if(NOT "${${v}}" STREQUAL "")
    list(APPEND _quill_tls_given ${v})
  endif()
endforeach()
list(LENGTH _quill_tls_given _quill_tls_given_count)

if(_quill_tls_given_count EQUAL 0)
  if(NOT QUILL_OPENSSL_COMMAND)
    message(FATAL_ERROR "The openssl command is needed to generate the development TLS set "
                        "(or name the files with QUILL_TLS_CA_CERT, QUILL_TLS_SERVER_CERT, "
                        "QUILL_TLS_SERVER_KEY and QUILL_TLS_KEY_PASSPHRASE_FILE)")
  endif()
  set(_quill_tls_dir "${CMAKE_BINARY_DIR}/tls-dev")
  _quill_tls_generate_dev_set("${_quill_tls_dir}")
  set(QUILL_TLS_CA_FILE "${_quill_tls_dir}/ca.pem")
  set(QUILL_TLS_CERT_FILE "${_quill_tls_dir}/server.pem")
  set(QUILL_TLS_KEY_FILE "${_quill_tls_dir}/server.key")
  set(QUILL_TLS_PASS_FILE "${_quill_tls_dir}/server.pass")
elseif(_quill_tls_given_count EQUAL 4)
  foreach(v ${_quill_tls_given})
    if(NOT EXISTS "${${v}}")
      message(FATAL_ERROR "${v}: file '${${v}}' does not exist")
    endif()
  endforeach()
  set(QUILL_TLS_CA_FILE "${QUILL_TLS_CA_CERT}")
  set(QUILL_TLS_CERT_FILE "${QUILL_TLS_SERVER_CERT}")
  set(QUILL_TLS_KEY_FILE "${QUILL_TLS_SERVER_KEY}")
  set(QUILL_TLS_PASS_FILE "${QUILL_TLS_KEY_PASSPHRASE_FILE}")
else()
  message(FATAL_ERROR "Give all four of QUILL_TLS_CA_CERT, QUILL_TLS_SERVER_CERT, "
                      "QUILL_TLS_SERVER_KEY and QUILL_TLS_KEY_PASSPHRASE_FILE, or none "
                      "(given: ${_quill_tls_given})")
endif()
_quill_tls_check_pair("${QUILL_TLS_CERT_FILE}" "${QUILL_TLS_KEY_FILE}" "${QUILL_TLS_PASS_FILE}")

set(QUILL_TLS_MODULE_FILE "${CMAKE_CURRENT_LIST_FILE}")

# quill_tls_add_targets()
# Defines the OBJECT library quill_ssl_resources with the two embedded certificates. Link it
# into every executable that serves HTTPS (a static archive would drop the resource
# registrars). Building it also refreshes the key store in <build>/bin/ssl.
function(quill_tls_add_targets)
  add_library(quill_ssl_resources OBJECT)
  quill_add_resources(quill_ssl_resources
    NAME "SSL_CertCA" FILE "${QUILL_TLS_CA_FILE}"
    NAME "SSL_Certificate" FILE "${QUILL_TLS_CERT_FILE}")
  target_link_libraries(quill_ssl_resources PUBLIC quill_platform)

  set(dest "${QUILL_BIN_DIR}/ssl")
  add_custom_command(
    OUTPUT "${dest}/.stamp" "${dest}/SSL_PrivateKey.pem" "${dest}/SSL_PrivateKey.pass"
           "${dest}/ca.pem"
    COMMAND ${CMAKE_COMMAND} "-DQUILL_TLS_COPY_TO=${dest}" "-DQUILL_TLS_KEY=${QUILL_TLS_KEY_FILE}"
            "-DQUILL_TLS_PASS=${QUILL_TLS_PASS_FILE}" "-DQUILL_TLS_CA=${QUILL_TLS_CA_FILE}"
            -P "${QUILL_TLS_MODULE_FILE}"
    DEPENDS "${QUILL_TLS_KEY_FILE}" "${QUILL_TLS_PASS_FILE}" "${QUILL_TLS_CA_FILE}"
            "${QUILL_TLS_MODULE_FILE}"
    COMMENT "Installing the TLS key store into ${dest}")
  add_custom_target(quill_tls_keystore DEPENDS "${dest}/.stamp")
  add_dependencies(quill_ssl_resources quill_tls_keystore)
endfunction()
