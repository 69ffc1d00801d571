# The system features the code chooses between, checked here and written into one config.h
# (core/src/platform/config.h.in) in the build tree. Code tests these macros, never the name of
# the system, except where a behaviour rather than a symbol differs.
#
# PELLORIN_PORTABLE turns every Linux-only feature off, and emulates the BSD accept() that
# passes the listener's O_NONBLOCK on, so that each fallback is built and tested on Linux.
include(CheckSymbolExists)
include(CheckCXXSourceCompiles)
include(CheckStructHasMember)

option(PELLORIN_PORTABLE "Build only the portable POSIX paths (tests the fallbacks on Linux)" OFF)

set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
set(CMAKE_REQUIRED_QUIET ON)

function(pellorin_check_symbol variable symbol headers)
  check_symbol_exists(${symbol} "${headers}" ${variable})
  set(${variable} ${${variable}} PARENT_SCOPE)
endfunction()

pellorin_check_symbol(PELLORIN_HAVE_ACCEPT4 accept4 "sys/socket.h")
pellorin_check_symbol(PELLORIN_HAVE_SOCK_CLOEXEC SOCK_CLOEXEC "sys/socket.h")
pellorin_check_symbol(PELLORIN_HAVE_SOCK_NONBLOCK SOCK_NONBLOCK "sys/socket.h")
pellorin_check_symbol(PELLORIN_HAVE_FDATASYNC fdatasync "unistd.h")
pellorin_check_symbol(PELLORIN_HAVE_F_FULLFSYNC F_FULLFSYNC "fcntl.h")
pellorin_check_symbol(PELLORIN_HAVE_SYNC_FILE_RANGE sync_file_range "fcntl.h")
pellorin_check_symbol(PELLORIN_HAVE_O_PATH O_PATH "fcntl.h")
pellorin_check_symbol(PELLORIN_HAVE_EPOLL epoll_create1 "sys/epoll.h")
pellorin_check_symbol(PELLORIN_HAVE_KQUEUE kqueue "sys/types.h;sys/event.h")
pellorin_check_symbol(PELLORIN_HAVE_EVENTFD eventfd "sys/eventfd.h")
pellorin_check_symbol(PELLORIN_HAVE_MALLOC_TRIM malloc_trim "malloc.h")
pellorin_check_symbol(PELLORIN_HAVE_PATHCONF pathconf "unistd.h")
pellorin_check_symbol(PELLORIN_HAVE_PPOLL ppoll "poll.h")
pellorin_check_symbol(PELLORIN_HAVE_GETRANDOM getrandom "sys/random.h")
pellorin_check_symbol(PELLORIN_HAVE_ARC4RANDOM_BUF arc4random_buf "stdlib.h")
pellorin_check_symbol(PELLORIN_HAVE_PIPE2 pipe2 "unistd.h;fcntl.h")
pellorin_check_symbol(PELLORIN_HAVE_SCHED_GETAFFINITY sched_getaffinity "sched.h")
pellorin_check_symbol(PELLORIN_HAVE_TCP_CONGESTION TCP_CONGESTION "netinet/in.h;netinet/tcp.h")
pellorin_check_symbol(PELLORIN_HAVE_TCP_CORK TCP_CORK "netinet/in.h;netinet/tcp.h")
pellorin_check_symbol(PELLORIN_HAVE_TCP_NOTSENT_LOWAT TCP_NOTSENT_LOWAT "netinet/in.h;netinet/tcp.h")

check_cxx_source_compiles([[
#include <sys/sendfile.h>
int main() { off_t offset = 0; ssize_t n = sendfile(1, 0, &offset, 1); return n < 0; }
]] PELLORIN_HAVE_LINUX_SENDFILE)
# macOS: sendfile(file, socket, offset, &length, headers, flags).
check_cxx_source_compiles([[
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/uio.h>
int main() { off_t length = 1; return sendfile(0, 1, 0, &length, nullptr, 0); }
]] PELLORIN_HAVE_DARWIN_SENDFILE)
# FreeBSD: sendfile(file, socket, offset, length, headers, &sent, flags).
check_cxx_source_compiles([[
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/uio.h>
int main() { off_t sent = 0; return sendfile(0, 1, 0, 1, nullptr, &sent, 0); }
]] PELLORIN_HAVE_FREEBSD_SENDFILE)
# Linux's own tcp_info (glibc's is older): what the peer acknowledged, and what was written.
check_cxx_source_compiles([[
#include <netinet/in.h>
#include <sys/socket.h>
#include <linux/tcp.h>
int main() {
  tcp_info info{};
  socklen_t size = sizeof info;
  getsockopt(0, IPPROTO_TCP, TCP_INFO, &info, &size);
  return static_cast<int>(info.tcpi_bytes_acked + info.tcpi_bytes_sent + info.tcpi_bytes_retrans +
                          info.tcpi_notsent_bytes);
}
]] PELLORIN_HAVE_TCP_INFO_BYTES_ACKED)
check_cxx_source_compiles([[
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
int main() {
  open_how how{};
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, 0, ".", &how, sizeof how));
}
]] PELLORIN_HAVE_OPENAT2)
check_cxx_source_compiles([[
#include <fcntl.h>
#include <stdio.h>
int main() { return renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE); }
]] PELLORIN_HAVE_RENAMEAT2)
check_cxx_source_compiles([[
#include <stdio.h>
int main() { return renamex_np("a", "b", RENAME_EXCL); }
]] PELLORIN_HAVE_RENAMEX_NP)
check_cxx_source_compiles([[
#include <string.h>
int main() { char buffer[8]; const char* text = strerror_r(1, buffer, sizeof buffer); return !text; }
]] PELLORIN_HAVE_GNU_STRERROR_R)
# macOS names only the calling thread.
check_cxx_source_compiles([[
#include <pthread.h>
int main() { return pthread_setname_np("x"); }
]] PELLORIN_HAVE_PTHREAD_SETNAME_SELF)
# The thumbnail helper's confinement: a seccomp filter through libseccomp on Linux, the
# sandbox profile of macOS elsewhere (its own checks, so the portable preset builds the helper
# without either).
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(SECCOMP QUIET IMPORTED_TARGET libseccomp)
  pkg_check_modules(VIPS QUIET IMPORTED_TARGET vips)
endif()
set(PELLORIN_HAVE_SECCOMP ${SECCOMP_FOUND})
pellorin_check_symbol(PELLORIN_HAVE_SANDBOX_INIT sandbox_init "sandbox.h")
check_struct_has_member("struct stat" st_mtim "sys/stat.h" PELLORIN_HAVE_STAT_MTIM LANGUAGE CXX)
check_struct_has_member("struct stat" st_mtimespec "sys/stat.h" PELLORIN_HAVE_STAT_MTIMESPEC
                        LANGUAGE CXX)

# Behaviours, not symbols: what an accepted socket takes over from its listener. Linux passes
# the time-outs on and not O_NONBLOCK; macOS and the BSDs pass O_NONBLOCK on (nginx's
# NGX_HAVE_INHERITED_NONBLOCK). Run where possible, else known by the system's name.
if(NOT DEFINED PELLORIN_ACCEPT_CHECKED)
  if(CMAKE_CROSSCOMPILING)
    set(accept_output "")
  else()
    try_run(accept_run accept_built ${CMAKE_BINARY_DIR}/accept-check
            ${CMAKE_CURRENT_LIST_DIR}/checks/AcceptInherits.cpp
            CXX_STANDARD 20
            RUN_OUTPUT_VARIABLE accept_output)
    if(NOT accept_built OR NOT accept_run EQUAL 0)
      set(accept_output "")
    endif()
  endif()
  if(accept_output MATCHES "nonblock=([01]) timeouts=([01])")
    set(nonblock ${CMAKE_MATCH_1})
    set(timeouts ${CMAKE_MATCH_2})
    set(how "run")
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(nonblock 0)
    set(timeouts 1)
    set(how "by system name")
  else()
    set(nonblock 1)
    set(timeouts 0)
    set(how "by system name")
  endif()
  set(PELLORIN_ACCEPT_INHERITS_NONBLOCK_SYSTEM ${nonblock} CACHE INTERNAL "")
  set(PELLORIN_ACCEPT_INHERITS_TIMEOUTS_SYSTEM ${timeouts} CACHE INTERNAL "")
  set(PELLORIN_ACCEPT_CHECKED ${how} CACHE INTERNAL "")
endif()
set(PELLORIN_ACCEPT_INHERITS_NONBLOCK ${PELLORIN_ACCEPT_INHERITS_NONBLOCK_SYSTEM})
set(PELLORIN_ACCEPT_INHERITS_TIMEOUTS ${PELLORIN_ACCEPT_INHERITS_TIMEOUTS_SYSTEM})
set(PELLORIN_EMULATE_INHERITED_NONBLOCK 0)

# DNS-SD through the system's Avahi daemon: a library, found by pkg-config. Not a Linux-only
# feature (the BSDs have it too), so the portable build keeps it.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(AVAHI QUIET IMPORTED_TARGET GLOBAL avahi-client)
endif()
set(PELLORIN_HAVE_AVAHI ${AVAHI_FOUND})

if(PELLORIN_PORTABLE)
  # (Not the strerror_r shape: the headers decide it, nothing can be switched off.)
  foreach(feature ACCEPT4 SOCK_CLOEXEC SOCK_NONBLOCK FDATASYNC SYNC_FILE_RANGE O_PATH EPOLL EVENTFD
                  MALLOC_TRIM PPOLL GETRANDOM LINUX_SENDFILE OPENAT2 RENAMEAT2 SECCOMP PIPE2
                  TCP_CONGESTION TCP_CORK TCP_INFO_BYTES_ACKED SCHED_GETAFFINITY)
    set(PELLORIN_HAVE_${feature} 0)
  endforeach()
  # As on macOS and the BSDs: accepted sockets come out non-blocking, and without time-outs.
  set(PELLORIN_ACCEPT_INHERITS_NONBLOCK 1)
  set(PELLORIN_ACCEPT_INHERITS_TIMEOUTS 0)
  # Where the system does not do it, accept() does it by hand.
  if(NOT PELLORIN_ACCEPT_INHERITS_NONBLOCK_SYSTEM)
    set(PELLORIN_EMULATE_INHERITED_NONBLOCK 1)
  endif()
endif()

set(feature_names
  ACCEPT4 SOCK_CLOEXEC SOCK_NONBLOCK LINUX_SENDFILE DARWIN_SENDFILE FREEBSD_SENDFILE FDATASYNC
  F_FULLFSYNC SYNC_FILE_RANGE OPENAT2 O_PATH EPOLL KQUEUE EVENTFD MALLOC_TRIM RENAMEAT2 RENAMEX_NP
  PATHCONF PPOLL GETRANDOM ARC4RANDOM_BUF GNU_STRERROR_R PTHREAD_SETNAME_SELF STAT_MTIM
  STAT_MTIMESPEC AVAHI SECCOMP SANDBOX_INIT PIPE2 TCP_CONGESTION TCP_CORK TCP_NOTSENT_LOWAT
  TCP_INFO_BYTES_ACKED SCHED_GETAFFINITY)
set(summary "")
foreach(feature ${feature_names})
  if(PELLORIN_HAVE_${feature})
    set(PELLORIN_HAVE_${feature} 1)
    string(APPEND summary " ${feature}")
  else()
    set(PELLORIN_HAVE_${feature} 0)
  endif()
endforeach()
message(STATUS "Pellorin features:${summary}")
message(STATUS "Pellorin accept(): inherits O_NONBLOCK ${PELLORIN_ACCEPT_INHERITS_NONBLOCK}, "
               "time-outs ${PELLORIN_ACCEPT_INHERITS_TIMEOUTS} (${PELLORIN_ACCEPT_CHECKED}"
               "); emulated ${PELLORIN_EMULATE_INHERITED_NONBLOCK}")

set(PELLORIN_CONFIG_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/core/src/platform/config.h.in
               ${PELLORIN_CONFIG_DIR}/config.h)
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_QUIET)
