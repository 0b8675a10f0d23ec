// The faults a test plants in the virtual board: what they match and what they do.
#include "tests/support/vboard_device.h"

#include <memory>

namespace kv::vboard {

FastbootFault fastboot_fail(std::string command, std::string reason) {
    return {FastbootFault::Kind::Fail, std::move(command), std::move(reason), false};
}
FastbootFault fastboot_no_answer(std::string command) {
    return {FastbootFault::Kind::NoAnswer, std::move(command), {}, false};
}
FastbootFault fastboot_unplug_after(std::string command) {
    return {FastbootFault::Kind::UnplugAfter, std::move(command), {}, false};
}

namespace match {
Match any() {
    return [](const Transfer&) { return true; };
}
Match control(uint8_t bRequest) {
    return [=](const Transfer& t) { return t.control && t.bRequest == bRequest; };
}
Match bulk_out() {
    return [](const Transfer& t) { return !t.control && !t.in; };
}
Match bulk_in() {
    return [](const Transfer& t) { return !t.control && t.in; };
}
// Goes by last_request, so a fault can aim at the data that follows one request while bulk
// transfers after other requests pass. A control transfer does not match, even one that carries
// bRequest itself.
Match bulk_out_after(uint8_t bRequest) {
    return [=](const Transfer& t) { return !t.control && !t.in && t.last_request == bRequest; };
}
Match bulk_in_after(uint8_t bRequest) {
    return [=](const Transfer& t) { return !t.control && t.in && t.last_request == bRequest; };
}
// The count sits behind a shared_ptr because the lambda's captures are const and its copies must
// go on with one count. m is tested first, so only transfers it matches are counted: with n = 3
// the first two matches give false, the third true and the fourth false again. Asking advances the
// count, so a Match given to two faults is counted by both.
Match nth(Match m, unsigned n) {
    auto seen = std::make_shared<unsigned>(0);
    return [=](const Transfer& t) { return m(t) && ++*seen == n; };
}
Match nth_bulk_out(unsigned n) { return nth(bulk_out(), n); }
Match nth_bulk_in(unsigned n) { return nth(bulk_in(), n); }
}  // namespace match

Fault no_answer(Match when) { return {Fault::Kind::NoAnswer, std::move(when), false, 0, {}}; }
Fault stall(Match when) { return {Fault::Kind::Stall, std::move(when), false, 0, {}}; }
Fault unplug_on(Match when) { return {Fault::Kind::Unplug, std::move(when), false, 0, {}}; }
Fault short_reply(Match when, size_t keep) { return {Fault::Kind::Short, std::move(when), false, keep, {}}; }
Fault replace(Match when, Bytes reply) { return {Fault::Kind::Replace, std::move(when), false, 0, std::move(reply)}; }
Fault hold_back(Match when, unsigned ms) { return {Fault::Kind::Hold, std::move(when), false, 0, {}, ms}; }
Fault no_bl2_request() { return no_answer(match::bulk_in_after(0x50)); }

}  // namespace kv::vboard
