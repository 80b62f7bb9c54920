# Deployment settings compiled into the binaries. Trust anchors have no built-in value: with none
# given, nothing is trusted. The test configuration (build/pki/trust.cmake) sets them to the build
# tree's own test root and signer.

set(QEL_TRUSTED_SIGNER_NAMES "" CACHE STRING
    "Certificate subject names of trusted code signers (semicolon-separated)")
set(QEL_TRUSTED_ROOT_THUMBPRINTS "" CACHE STRING
    "SHA-1 thumbprints (hex) of the root certificates a trusted signature must chain to")
set(QEL_TRUSTED_LIST_SIGNER_THUMBPRINTS "" CACHE STRING
    "SHA-1 thumbprints (hex) of certificates allowed to sign the trusted-module list")
set(QEL_LOGCONTROLLER_PUBLISHERS "" CACHE STRING
    "Publisher names accepted on the log-controller library's signature")
set(QEL_VALIDATION_TORVAN_TRUST_CERTS "" CACHE STRING
    "Certificate files (PEM or DER) of the validation library's \"Torvan Trust\" store (semicolon-separated)")
set(QEL_VALIDATION_ZOV_TRUST_CERTS "" CACHE STRING
    "Certificate files (PEM or DER) of the validation library's \"ZOV Trust\" store (semicolon-separated)")

# Built-in request-signing keys of the internal applications; a deployment sets its own.
set(QEL_DEFAULT_APP_KEY "5FB07A93C61E2D48B0C97E13A5D4F620" CACHE STRING
    "Default application key of the internal applications")
set(QEL_DEFAULT_SHARED_KEY "Wq3Lr8Tz0XpKd5Hy2Gm9Va7Ns4Ju1Fc6Eb8Ro3Yk0Lk=" CACHE STRING
    "Default shared key (Base64 of 32 bytes) of the internal applications")

# The cloud's host names. The discovery host is the label, the environment's infix, the base
# domain and the environment's top-level domain ("com" by default): "sd" + "." + "qel.torvan" +
# ".com" for the default environment. The built-in service list's hosts lie under the same base
# domain. The test configuration (tests/cloudsim/cloud.cmake) sets names of its own.
set(QEL_DISCOVERY_HOST_LABEL "sd" CACHE STRING "First label of the service-discovery host")
set(QEL_CLOUD_DOMAIN "qel.torvan" CACHE STRING
    "Base domain of the cloud hosts: the labels between the environment infix and the top-level domain")
# How long a discovery answer the server confirmed unchanged (304) without a max-age stays fresh.
set(QEL_DISCOVERY_NOT_MODIFIED_RENEWAL_SECONDS 3600 CACHE STRING
    "Seconds a revalidated discovery answer stays fresh when the server gives no max-age")

# The longest a discovery answer or a custom policy is kept fresh, whatever max-age or ttl the
# server gives; an expiry stored further ahead than this was fixed while the clock was ahead.
set(QEL_CACHED_ANSWER_MAX_LIFETIME_SECONDS 604800 CACHE STRING
    "Longest time in seconds a discovery answer or custom policy stays fresh")

# The longest an application's callback may run before its callback process is ended.
set(QEL_CALLBACK_TIME_LIMIT_SECONDS 60 CACHE STRING "Time limit of one application callback, in seconds")

# Bounds of one answer from the cloud, applied by the web layer to every request. The largest
# documents the clients read are policies and cloud-data answers (tens of KiB; discovery answers
# are cut at 20480 characters): 8 MiB leaves a wide margin and keeps one answer, held as UTF-16,
# at 16 MiB. 64 KiB of response headers is WinHTTP's own default. The deadline bounds a request
# from its start to the end of its body, however slowly the server sends: WinHTTP's own
# time-outs bound each wait only.
set(QEL_WEB_RESPONSE_BODY_LIMIT_BYTES 8388608 CACHE STRING "Largest response body of one cloud request, in bytes")
set(QEL_WEB_RESPONSE_HEADER_LIMIT_BYTES 65536 CACHE STRING "Largest response header block of one cloud request, in bytes")
set(QEL_WEB_REQUEST_DEADLINE_SECONDS 120 CACHE STRING "Longest a cloud request may take, from its start to the end of its answer")
foreach(setting QEL_WEB_RESPONSE_BODY_LIMIT_BYTES QEL_WEB_RESPONSE_HEADER_LIMIT_BYTES QEL_WEB_REQUEST_DEADLINE_SECONDS)
    if(NOT ${setting} MATCHES "^[1-9][0-9]*$")
        message(FATAL_ERROR "${setting} must be a positive number")
    endif()
endforeach()

# Bounds of the analytics event store report.db and of the events waiting in memory for it.
set(QEL_ANALYTICS_QUEUE_LIMIT 500 CACHE STRING
    "Reported analytics events held in memory before reporters wait for the model thread")
set(QEL_ANALYTICS_DRAIN_EVENTS 250 CACHE STRING
    "Analytics events written to report.db per transaction while the model thread drains its queue")
set(QEL_ANALYTICS_APP_EVENT_LIMIT 20000 CACHE STRING
    "Events kept per application in each of tb_staging and tb_events; the oldest beyond it are evicted")
set(QEL_ANALYTICS_EVENT_MAX_AGE_DAYS 30 CACHE STRING
    "Days an analytics event is kept in report.db before it is evicted unsent")
set(QEL_ANALYTICS_UPLOAD_READ_BATCHES 4 CACHE STRING
    "Maximum batch sizes of events that one upload round reads into memory for a pair")
set(QEL_ANALYTICS_UPLOAD_ROUNDS 25 CACHE STRING "Upload rounds of one pair in one upload run")
# A signed certificate list is a few kilobytes; a text or file far beyond that is refused before
# the XML reader sees it (the platform's reader fails on documents of some hundred kilobytes).
set(QEL_CERTIFICATE_LIST_MAX_BYTES 131072 CACHE STRING
    "Largest signed certificate list (text or TorvanCerts.xml) the validation library reads, in bytes")
foreach(setting QEL_ANALYTICS_QUEUE_LIMIT QEL_ANALYTICS_DRAIN_EVENTS QEL_ANALYTICS_APP_EVENT_LIMIT
        QEL_ANALYTICS_EVENT_MAX_AGE_DAYS QEL_ANALYTICS_UPLOAD_READ_BATCHES QEL_ANALYTICS_UPLOAD_ROUNDS
        QEL_CERTIFICATE_LIST_MAX_BYTES)
    if(NOT ${setting} MATCHES "^[1-9][0-9]*$")
        message(FATAL_ERROR "${setting} must be a positive number")
    endif()
endforeach()

# Turns a CMake list into the body of a C++ initializer of wide string literals.
function(qel_wide_list out)
    set(body "")
    foreach(item IN LISTS ARGN)
        string(REPLACE "\\" "\\\\" item "${item}")
        string(REPLACE "\"" "\\\"" item "${item}")
        string(APPEND body "L\"${item}\", ")
    endforeach()
    set(${out} "${body}" PARENT_SCOPE)
endfunction()

function(qel_wide_string out value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    set(${out} "L\"${value}\"" PARENT_SCOPE)
endfunction()

qel_wide_list(QEL_GEN_SIGNERS ${QEL_TRUSTED_SIGNER_NAMES})
qel_wide_list(QEL_GEN_ROOTS ${QEL_TRUSTED_ROOT_THUMBPRINTS})
qel_wide_list(QEL_GEN_LIST_SIGNERS ${QEL_TRUSTED_LIST_SIGNER_THUMBPRINTS})
qel_wide_list(QEL_GEN_PUBLISHERS ${QEL_LOGCONTROLLER_PUBLISHERS})
qel_wide_string(QEL_GEN_APP_KEY "${QEL_DEFAULT_APP_KEY}")
qel_wide_string(QEL_GEN_SHARED_KEY "${QEL_DEFAULT_SHARED_KEY}")
qel_wide_string(QEL_GEN_CLOUD_DOMAIN "${QEL_CLOUD_DOMAIN}")
qel_wide_string(QEL_GEN_DISCOVERY_HOST_LABEL "${QEL_DISCOVERY_HOST_LABEL}")
if(NOT QEL_DISCOVERY_NOT_MODIFIED_RENEWAL_SECONDS MATCHES "^[0-9]+$")
    message(FATAL_ERROR "QEL_DISCOVERY_NOT_MODIFIED_RENEWAL_SECONDS must be a number of seconds")
endif()
if(NOT QEL_CACHED_ANSWER_MAX_LIFETIME_SECONDS MATCHES "^[0-9]+$" OR QEL_CACHED_ANSWER_MAX_LIFETIME_SECONDS LESS 3600)
    message(FATAL_ERROR "QEL_CACHED_ANSWER_MAX_LIFETIME_SECONDS must be a number of seconds, 3600 or more")
endif()

# The secure class factory's challenge (sent by the proxy, expected by the stub) and response
# (written by the stub, expected by the proxy): GUID-form texts, "{" 8-4-4-4-12 hex digits "}".
# No value is built in: left empty, each build tree draws its own once and keeps it in its cache,
# so the proxy and the stub of one build always agree.
set(QEL_FACTORY_CHALLENGE "" CACHE STRING "Challenge text of the secure class-factory proxy/stub (GUID form)")
set(QEL_FACTORY_RESPONSE "" CACHE STRING "Response text of the secure class-factory proxy/stub (GUID form)")
function(qel_random_guid out)
    string(RANDOM LENGTH 32 ALPHABET "0123456789ABCDEF" hex)
    string(REGEX REPLACE "^(........)(....)(....)(....)(............)$" "{\\1-\\2-\\3-\\4-\\5}" guid "${hex}")
    set(${out} "${guid}" PARENT_SCOPE)
endfunction()
foreach(setting QEL_FACTORY_CHALLENGE QEL_FACTORY_RESPONSE)
    if(NOT ${setting})
        qel_random_guid(drawn)
        set(${setting} "${drawn}" CACHE STRING "GUID-form text of the secure class-factory proxy/stub" FORCE)
    endif()
    # CMake's regular expressions have no {n}: the group lengths are checked by hand.
    set(h "[0-9A-Fa-f]")
    set(h4 "${h}${h}${h}${h}")
    if(NOT ${setting} MATCHES "^[{]${h4}${h4}-${h4}-${h4}-${h4}-${h4}${h4}${h4}[}]$")
        message(FATAL_ERROR "${setting} must be a GUID in braces, e.g. {01234567-89AB-CDEF-0123-456789ABCDEF}")
    endif()
endforeach()
if(QEL_FACTORY_CHALLENGE STREQUAL QEL_FACTORY_RESPONSE)
    message(FATAL_ERROR "QEL_FACTORY_CHALLENGE and QEL_FACTORY_RESPONSE must differ")
endif()
qel_wide_string(QEL_GEN_FACTORY_CHALLENGE "${QEL_FACTORY_CHALLENGE}")
qel_wide_string(QEL_GEN_FACTORY_RESPONSE "${QEL_FACTORY_RESPONSE}")

set(QEL_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/BuildConfig.h.in" "${QEL_GENERATED_DIR}/qel/BuildConfig.h" @ONLY)
add_library(qel_build_config INTERFACE)
target_include_directories(qel_build_config INTERFACE "${QEL_GENERATED_DIR}")
