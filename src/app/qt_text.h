// Texts and paths between the core's standard types and Qt's strings. The core's texts are UTF-8;
// file names are converted the way Qt encodes them for the file system.
#pragma once

#include <filesystem>
#include <string>

#include <QByteArray>
#include <QFile>
#include <QString>

namespace cliptile {

inline QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

inline std::filesystem::path to_path(const QString& text) {
    return QFile::encodeName(text).toStdString();
}

inline QString path_text(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

}  // namespace cliptile
