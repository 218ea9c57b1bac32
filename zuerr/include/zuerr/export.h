// Visibility of what a deliverable exports. Everything is hidden by default
// (cmake/Zukron.cmake); only C exports and the status exception types, which
// must be caught across libraries, are marked.
#pragma once

#define ZU_EXPORT __attribute__((visibility("default")))
#define ZU_EXPORT_C extern "C" ZU_EXPORT
