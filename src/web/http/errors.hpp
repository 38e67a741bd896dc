#pragma once
// Shared error values of the HTTP layer, tested with Error::is.

#include "base/error.hpp"

namespace web::http {

extern const base::Error kBodyTooLarge;      // "http: request body too large"
extern const base::Error kReadTimeout;       // "http: request body read timeout"
extern const base::Error kWriteTimeout;      // "http: response write timeout"
extern const base::Error kConnClosed;        // "http: connection closed"
extern const base::Error kStreamReset;       // "http: stream reset"
extern const base::Error kResponseFinished;  // "http: response already finished"
extern const base::Error kContentTooLong;    // "http: wrote more than the declared Content-Length"

}  // namespace web::http
