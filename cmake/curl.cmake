# libcurl (built on OpenSSL): the HTTPS client of os/net/http.
find_package(CURL REQUIRED)
list(APPEND VEDUR_LIB_DEPS CURL::libcurl)
