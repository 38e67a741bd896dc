/*
 * Defines each shared HTTP error value once, so that callers test results against these very
 * objects with Error::is.
 */
#include "web/http/errors.hpp"

namespace web::http {

const base::Error kBodyTooLarge("http: request body too large");
const base::Error kReadTimeout("http: request body read timeout");
const base::Error kWriteTimeout("http: response write timeout");
const base::Error kConnClosed("http: connection closed");
const base::Error kStreamReset("http: stream reset");
const base::Error kResponseFinished("http: response already finished");
const base::Error kContentTooLong("http: wrote more than the declared Content-Length");

}  // namespace web::http
