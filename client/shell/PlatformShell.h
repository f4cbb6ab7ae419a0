#pragma once

class QString;

namespace platform {

// Asks the desktop's file manager to show the file or folder at localPath selected; when no
// file manager answers, opens the folder that holds it. Never starts a shell command.
void showInFileManager(const QString& localPath);

}  // namespace platform
