// The bundle information an executable carries inside itself, as the desktop platform keeps
// it: a property list in the section ".info_plist". Define it once per executable with
//
//   [[gnu::used, gnu::section(".info_plist")]] const char kInfoPlist[] = ZELVAR_INFO_PLIST(
//       "\t<key>CFBundleIdentifier</key>\n\t<string>zelvarapp.example</string>\n");
//
// where the argument is the text of the dictionary's entries (a string literal, or several).
#pragma once

#define ZELVAR_INFO_PLIST(entries)                            \
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"            \
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" " \
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"   \
    "<plist version=\"1.0\">\n"                               \
    "<dict>\n" entries                                        \
    "</dict>\n"                                               \
    "</plist>\n"
