// The folders of the product's data tree (under the common application-data and common program
// files folders) and the files the installation writes into them, checked and protected by the
// utility library's one mechanism (Logging/ProtectedFolders.h), with each refusal logged here.
#pragma once

#include <string>

namespace Torvan::TVQEL {

class CTvProductFolders {
public:
    // Makes `root` + "\" + `relative` folder by folder below the existing `root`; every folder,
    // missing or made earlier by anyone, is checked (plain, trusted owner, where its name says)
    // and given the protected access again. False, with the refusal logged, as soon as one
    // folder is refused, cannot be made or cannot be protected.
    static bool Make(const std::wstring& root, const std::wstring& relative);
    // Opens `folder` + "\" + `name`, creating the file when missing, without following a reparse
    // point, and checks that the handle is an ordinary file with one name whose final path is
    // that name in the folder's final path.
    static bool IsFileInFolder(const std::wstring& folder, const std::wstring& name);
};

}  // namespace Torvan::TVQEL
