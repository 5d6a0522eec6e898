// Extraction of a ZIP archive into a folder, all or nothing.
#pragma once

#include <string>

#include "platform/os/os.h"

namespace kivrun::fileops {

// Extracts every entry of `zipFile` below `destDir` (created with its parents
// when missing), overwriting files of the same name, giving each file the
// entry's modification time and DOS attributes. An entry whose path would lie
// outside `destDir` is skipped. Nothing is written through a link: a folder
// on an entry's way that is a link fails the archive, and a link in an entry's
// place is removed (the link, not what it points to) before the file is made. True when at least one file or folder entry was
// extracted and no file entry failed: an archive that is missing, not a ZIP,
// damaged, or holds an entry that cannot be extracted (encrypted, another
// compression method, a bad CRC, a name or file that cannot be created) gives
// false, and nothing of it should be installed.
//
// `password` is accepted for the caller's sake; no encryption scheme is
// decrypted, so an encrypted entry fails the archive whatever it is.
bool UnZipFile(os::FileSystem& files, const std::u16string& zipFile, const std::u16string& destDir,
               const std::u16string& password);

// The same, reading the archive through `zip`, a file the caller holds open
// (so that what is extracted is what was verified); `zipName` names it.
bool UnZipFile(os::FileSystem& files, os::ReadableFile& zip, const std::u16string& zipName,
               const std::u16string& destDir);

}  // namespace kivrun::fileops
