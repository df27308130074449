// The builder's one global record and the catalogue, project and package
// types that every builder operation shares.  Field names follow the
// builder's own vocabulary, so a reader of one operation finds the same
// names in every other.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "builder/core/package_record.h"

namespace builder::core {

// Fixed sizes the project file, the catalogue and the device side rely on.
inline constexpr std::size_t kMaxDeviceTypes = 50;
inline constexpr std::size_t kMaxPartitionTypes = 20;
inline constexpr std::size_t kMaxRows = 30;
inline constexpr std::size_t kRecentProjectCount = 5;
inline constexpr std::size_t kRecentSessionCount = 3;
inline constexpr std::size_t kPackageNameMax = 30;
inline constexpr std::size_t kDeviceNameMax = 19;
inline constexpr std::size_t kPathMax = 255;
inline constexpr std::size_t kVersionMax = 30;
inline constexpr std::size_t kServerTextMax = 99;

struct PartitionType {
  std::string name;           // key name, at most 51 characters
  std::int32_t typeCode = 0;  // "-t" of the response file
  std::int32_t multiple = 0;  // non-zero: several rows of this type allowed
  std::int32_t order = 0;     // rows of lower order come first
  std::string extensions;     // "bin;nb0", at most 31 characters
};

struct DeviceType {
  std::string name;                  // at most 19 characters; entry 0 is "UNDEFINED"
  std::vector<PartitionType> types;  // at most 20, in the section's key order
  std::int32_t count() const { return static_cast<std::int32_t>(types.size()); }
};

struct PartitionRow {
  std::string typeName;
  std::string imagePath;
};

struct Project {
  std::string packageName;
  std::string deviceName;
  std::int32_t deviceIndex = 0;
  std::string customOptions;
  std::int32_t clearAltStorage = 0;
  std::int32_t clearPersistStorage = 0;
  std::int32_t useAltStorage = 0;
  std::int32_t closeApps = 1;
  std::int32_t verifyDevice = 0;
  std::int32_t maxRetries = 5;
  std::int32_t retryDelay = 10;
  std::vector<PartitionRow> rows;  // at most kMaxRows
  std::string projectPath;
  std::string projectFolder;
  std::string outputFolder;
  std::int32_t modified = 0;
  std::int32_t hasGarImage = 0;
  // What the project file held beyond what `rows` keeps, for the package
  // check: its [Partitions] lines past kMaxRows, and the sections it has
  // besides [Package] and [Partitions].
  std::size_t droppedRows = 0;
  std::vector<std::string> unknownSections;

  std::int32_t rowCount() const { return static_cast<std::int32_t>(rows.size()); }
};

struct PackageSettings {
  std::string version;
  std::string clientDir;
  std::string serverPackageDir;
  std::string localModeDir;
  std::string utilityPath;
  std::string libraryPath;
  std::string uldrSettingsPath;
  std::string serverAddress;
  std::string ftpUser;
  std::string ftpPassword;
  std::int32_t includeImages = 0;
  std::int32_t localMode = 0;
  std::int32_t installImages = 0;
  std::int32_t libraryFound = 0;
};

struct RecentSession {
  std::string serverAddress;
  std::string user;
  std::string password;
  std::string packageDir;
};

class MessageSink;
class WaitDialog;

struct BuilderState {
  std::string programFolder;
  std::vector<DeviceType> devices;  // entry 0 "UNDEFINED" once loaded
  Project project;
  PackageSettings settings;
  PackageRecord package;
  std::array<std::string, kRecentProjectCount> recentProjects;
  std::array<RecentSession, kRecentSessionCount> recentSessions;
  std::int32_t commandLineProject = 0;

  // Detail of the last failure: the file, folder or server object concerned,
  // and the system or FTP error number.  Written by the worker, read by the
  // user-interface thread only after the worker has ended the wait dialog.
  std::string lastErrorText;
  long lastErrorCode = 0;
  // What the last generation warns of while still making the package
  // (empty when nothing): rows a terminal would never write.
  std::string generationWarning;
  // What the last package check warns of in a package it lets through
  // (empty when nothing): a package that is legal but likely unintended.
  std::string packageWarning;
  // The server folder of a deploy lock that the last deploy took and could
  // not remove (empty when it removed it or took none).
  std::string deployLockLeft;

  // The wait protocol: the worker's result, and the dialog while it is
  // shown (null otherwise, so status texts of batch runs are dropped).
  std::int32_t workerStatus = 0;
  std::atomic<WaitDialog*> waitDialog{nullptr};

  // Where message boxes go; null sends them to standard error.
  MessageSink* messages = nullptr;

  void SetError(std::string text, long code = 0) {
    lastErrorText = std::move(text);
    lastErrorCode = code;
  }
};

}  // namespace builder::core
