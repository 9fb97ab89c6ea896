// Help: the current model's help page, shown in the program's own help
// window (no desktop handler needed).
#pragma once

#include <QUrl>

#include <functional>
#include <string>

#include "host/host_models.h"

// Opens a document; returns whether it was shown. The default is the
// program's help window; tests install a recording one.
using HelpOpener = std::function<bool(const QUrl& url)>;
void SetHelpOpener(HelpOpener opener);  // empty: back to the desktop's handler

// "<program folder>/Tarvel-P.html" and so on (the build puts each model's
// page beside the program); programFolder empty: the folder
// of the program itself.
std::string HelpFilePath(const HostModel& model, const std::string& programFolder = {});

// The Help command: opens the model's help document. A missing document, or
// one the desktop cannot open, is reported in an error box naming the file.
// Returns whether the document was opened.
bool OpenModelHelp(const HostModel& model, const std::string& programFolder = {});

// A model change: the open help window, if any, shows `model`'s page (a
// page that cannot be read is said in the window). Nothing while no help
// window is open; on the window thread.
void FollowModelHelp(const HostModel* model, const std::string& programFolder = {});

// Closes the help window, if one is open (the program's exit: an open help
// window would keep the program running).
void CloseHelpWindow();
