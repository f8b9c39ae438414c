/*
 * Turns one text line into one change to the simulator, or a look at one voucher. The line is
 * split into command, argument and remaining text, and the first loaded company is picked before
 * the command is looked at. Exceptions derived from std::exception come back as an "error" line.
 */
#include "fakes/sim_control.hpp"

#include <sstream>

namespace zandrel::fakes {

std::string sim_control(TallySimulator& sim, const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    std::string rest;
    // Skipping leading blanks first means the narration starts at its first word and keeps the
    // spaces inside it.
    std::getline(in >> std::ws, rest);
    try {
        // A named local copy, because `loaded` holds pointers that are used until the end of the
        // block.
        const Books books = sim.books();
        auto loaded = books.loaded();
        if (loaded.empty()) return "error no company is loaded";
        const std::string company = loaded[0]->name;
        if (cmd == "voucher") {
            size_t n = std::stoul(arg);
            const auto& vs = loaded[0]->vouchers;
            if (n >= vs.size()) return "error no voucher " + arg;
            const Voucher& v = vs[n];
            return "ok " + v.guid + " " + v.date + " " + v.vtype + " " + v.vno;
        }
        if (cmd == "delete") sim.delete_voucher(company, arg);
        else if (cmd == "cancel") sim.cancel_voucher(company, arg);
        else if (cmd == "narrate")
            sim.alter_voucher(company, arg, [&](Voucher& v) {
                v.narration = rest;
                v.altered_by = "Kiran";
            });
        else if (cmd == "refuse-users") {
            Behaviour b = sim.behaviour();
            if (arg == "on") b.refused_methods.insert({"EnteredBy", "AlteredBy"});
            else {
                b.refused_methods.erase("EnteredBy");
                b.refused_methods.erase("AlteredBy");
            }
            sim.set_behaviour(b);
        } else
            return "error unknown command " + cmd;
        return "ok";
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

}  // namespace zandrel::fakes
