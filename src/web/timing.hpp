#pragma once
// The gateway's fixed times, in one record so that tests can shorten them.

#include <chrono>

namespace web {

struct timing {
  using ms = std::chrono::milliseconds;
  ms eventsWait{25000};
  ms retry{2000};
  ms minPoll{500};
  ms statusPoll{2000};
  ms fullRefresh{30000};
  ms ping{15000};
  ms loginFloor{500};
  ms passwordCheck{5000};
  ms shutdown{5000};
  ms streamWrite{30000};
  ms bodyRead{15000};
  ms recentOK{600000};
  ms uploadIdle{60000};  // longest wait for one read of a restore upload
};

}  // namespace web
