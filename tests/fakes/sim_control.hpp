#pragma once
// Changes to a running simulator's books from outside its process (the
// browser tests drive `tally_sim --control` through its control port), as
// a user would make them in Tally. One command a request, on the first loaded
// company; the reply is one line, "ok ..." or "error ...":
//   voucher N          -> ok GUID DATE VTYPE VNO   (the N-th voucher, from 0)
//   delete GUID        -> ok
//   cancel GUID        -> ok
//   narrate GUID TEXT  -> ok   (the narration becomes TEXT; AlteredBy "Kiran")
//   refuse-users on|off -> ok  (EnteredBy and AlteredBy answered with Tally's error)
#include <string>

#include "fakes/tally_sim.hpp"

namespace zandrel::fakes {

std::string sim_control(TallySimulator& sim, const std::string& line);

}  // namespace zandrel::fakes
