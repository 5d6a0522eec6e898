// Extraction of a ZIP archive into a folder, all or nothing.
#pragma once

#include <string>

#include "platform/os/os.h"

namespace kivrun::fileops {

// Extracts every entry of `zipFile` below `destDir` (created with its parents
// when missing), overwriting files of the same name, giving each file the
// entry's modification time and DOS attributes. An entry whose path would lie
// outside `destDir` is skipped. True when at least one file or folder entry was
// extracted and no file entry failed: an archive that is missing, not a ZIP,
// damaged, or holds an entry that cannot be extracted (encrypted, another
// compression method, a bad CRC, a name or file that cannot be created) gives
// false, and nothing of it should be installed.
//
// `password` is accepted for the caller's sake; no encryption scheme is
// decrypted, so an encrypted entry fails the archive whatever it is.
bool UnZipFile(os::FileSystem& files, const std::u16string& zipFile, const std::u16string& destDir,
               const std::u16string& password);

}  // namespace kivrun::fileops
