#pragma once

// How an upload puts its file on the server.
enum class UploadMode {
    // A new file is written beside the old one and takes its name only once whole, keeping the
    // old one's permission bits, owner and group; the old content stays at the name until then.
    Replace,
    // The file at the name is emptied and written over: for files that cannot be replaced so
    // (their owner cannot be kept, or their folder takes no new files). A write that stops
    // part-way leaves the file cut short.
    InPlace,
};
