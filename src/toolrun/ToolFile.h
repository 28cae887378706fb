#pragma once

// The tool file: the bundled MP4 tool written out before every batch, beside
// the program or in a private folder of the user's (ToolPlace.h), and deleted
// again when the window closes.
//
// Paths are byte strings: a Linux file name need not be valid UTF-8.

#include "toolrun/ToolPlace.h"

#include <QByteArray>

// Directory of the running executable (/proc/self/exe), with its trailing "/".
// Computed afresh on every call.
QByteArray ApplicationDirectory();

// Where the tool file goes (ToolPlace.h): ApplicationDirectory() + "mp4box", or
// the same name in the user's private folder, which only deploying makes
// ready. Computed afresh on every call. Throws Exception
// "Cannot create file \"<path>\". <why>" for the last place tried when no
// place works.
QByteArray ToolFilePath(ToolPlaceUse use = ToolPlaceUse::LookUp);

// First half of "Edit all files": writes the resource "mp4box" as the tool
// file (mode 0755). The image is written beside it under a hidden name and
// renamed into place, so the tool file is at every moment absent, the old
// image or the new one, whole. Throws Exception with
//   "Resource mp4box not found"            - no image linked in; no file touched;
//   "Cannot create file \"<path>\". <why>" - e.g. "Text file busy" while a tool
//                                            of an earlier press still runs from
//                                            it; nothing is written then;
//   "Stream read error" / "Stream write error" - a block not copied whole.
// On every error the tool file is left as it was and the new image removed;
// the new image is closed, then the resource released, on every path.
void DeployTool();

// For the window's close: deletes the tool file where ToolFilePath() puts it.
// Never fails, reports nothing.
void RemoveTool();
