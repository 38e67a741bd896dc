#pragma once
// The gateway's fixed times, in one record so that tests can shorten them.

#include <chrono>

namespace web {

struct timing {
  using Millis = std::chrono::milliseconds;
  Millis eventsWait{25000};
  Millis retry{2000};
  Millis minPoll{500};
  Millis statusPoll{2000};
  Millis fullRefresh{30000};
  Millis ping{15000};
  Millis loginFloor{500};
  Millis passwordCheck{5000};
  Millis shutdown{5000};
  Millis streamWrite{30000};
  Millis bodyRead{15000};
  Millis recentOK{600000};
  Millis upload_idle{60000};  // longest wait for one read of a restore upload
};

}  // namespace web
