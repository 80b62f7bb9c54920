# Test configuration: the cloud's names of the test build. The tests reach them on 127.0.0.1:443
# inside the private namespace of `./qel test` (see README.md there); nothing outside resolves them.
set(QEL_DISCOVERY_HOST_LABEL "sd" CACHE STRING "" FORCE)
set(QEL_CLOUD_DOMAIN "qelcloud" CACHE STRING "" FORCE)
