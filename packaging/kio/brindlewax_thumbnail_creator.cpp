// Dolphin's thumbnails of design documents: KIO's thumbnail worker loads this
// plugin, which runs the installed thumbnail extension, exactly as the
// freedesktop thumbnailer entry does for GNOME and tumbler, and hands back
// the picture it writes. The extension is found relative to this plugin, at
// the place the install gave it.
#include <dlfcn.h>

#include <KIO/ThumbnailCreator>
#include <KPluginFactory>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

namespace {

// Neither GNOME's factory nor KIO bounds a thumbnailer's time.
constexpr int kTimeLimitMs = 20'000;
constexpr int kMaxSide = 4096;

QString extension_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&extension_path), &info) == 0 || !info.dli_fname)
    return {};
  return QDir::cleanPath(QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath() +
                         QStringLiteral("/" BW_THUMBNAIL_FROM_PLUGIN));
}

class BrindlewaxThumbnailCreator : public KIO::ThumbnailCreator {
  Q_OBJECT
 public:
  BrindlewaxThumbnailCreator(QObject* parent, const QVariantList& args)
      : KIO::ThumbnailCreator(parent, args) {}

  KIO::ThumbnailResult create(const KIO::ThumbnailRequest& request) override {
    const QString input = request.url().toLocalFile();
    if (input.isEmpty()) return KIO::ThumbnailResult::fail();
    const QSize target = request.targetSize();
    const double scale = std::max(1.0, request.devicePixelRatio());
    const int side =
        std::clamp(static_cast<int>(std::lround(std::max(target.width(), target.height()) * scale)),
                   1, kMaxSide);

    QTemporaryDir scratch;
    if (!scratch.isValid()) return KIO::ThumbnailResult::fail();
    const QString output = scratch.filePath(QStringLiteral("thumbnail.png"));
    QProcess extension;
    extension.setProgram(extension_path());
    // The worker hands an absolute path, which no option parser mistakes
    // for an option.
    extension.setArguments({QFileInfo(input).absoluteFilePath(), output, QString::number(side)});
    extension.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    extension.setStandardOutputFile(QProcess::nullDevice());
    extension.start();
    if (!extension.waitForFinished(kTimeLimitMs)) {
      extension.kill();
      extension.waitForFinished();
      return KIO::ThumbnailResult::fail();
    }
    if (extension.exitStatus() != QProcess::NormalExit || extension.exitCode() != 0)
      return KIO::ThumbnailResult::fail();
    QImage picture(output);
    if (picture.isNull()) return KIO::ThumbnailResult::fail();
    picture.setDevicePixelRatio(scale);
    return KIO::ThumbnailResult::pass(picture);
  }
};

}  // namespace

K_PLUGIN_CLASS_WITH_JSON(BrindlewaxThumbnailCreator, "brindlewaxthumbnail.json")

#include "brindlewax_thumbnail_creator.moc"
