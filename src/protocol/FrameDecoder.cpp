/*
 * Turns frame faults into log texts and records a decoder's fault, releasing the memory of its
 * pending bytes so that later feed calls only return that fault.
 */
#include "protocol/FrameDecoder.h"

namespace Brimwell {

const char* describe(FrameFault fault) {
    switch (fault) {
        case FrameFault::None: return "";
        case FrameFault::BadMagic: return "bad magic";
        case FrameFault::VersionMismatch: return "version mismatch";
        case FrameFault::Oversized: return "oversized packet";
        case FrameFault::Unfinished: return "unfinished frame";
    }
    // Only a value outside the named faults reaches this line.
    return "";
}

FrameFault FrameDecoder::fail(FrameFault fault) {
    fault_ = fault;
    // What a failed connection sent is never read again.
    std::vector<uint8_t>().swap(pending_);
    return fault;
}

}  // namespace Brimwell
