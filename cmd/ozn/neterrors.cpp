#include "cmd/ozn/neterrors.h"

#include <cerrno>

namespace ozn {

bool temporarySocketError(int e) {
  switch (e) {
    case EINTR:
    case EAGAIN:
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}

}  // namespace ozn
