// The faults an emulated card can be told to show.
#pragma once

namespace hidcardsim {

enum class Fault {
    NoAnswer,     // queries are never answered
    NoStatus,     // no status reports at all (wins over Flood)
    ShortReport,  // status reports go out 15 bytes long
    UnknownType,  // a report of type 0x7F goes out before each status report
    RefuseWrites, // every connection's reading side is shut down: sends fail at once
    Stall,        // connections are no longer read: sends block once the queue is full
    Flood,        // status reports back to back, in bursts
};

inline constexpr int kFaultCount = 7;

} // namespace hidcardsim
