// Asks for previews as Dolphin does: a KIO::PreviewJob over the given files,
// served by KIO's thumbnail worker and whichever plugin claims the type.
// Prints, per file, "preview W H" (and saves it to OUT_DIR/N.png) or
// "failed"; states which plugins are on offer for the design type.
//   kio_preview SIZE OUT_DIR FILE...
#include <KFileItem>
#include <KIO/PreviewJob>
#include <KPluginMetaData>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <map>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: kio_preview SIZE OUT_DIR FILE...\n");
    return 64;
  }
  const int size = QString::fromLocal8Bit(argv[1]).toInt();
  const QString out_dir = QString::fromLocal8Bit(argv[2]);

  for (const KPluginMetaData& plugin : KIO::PreviewJob::availableThumbnailerPlugins())
    std::printf("plugin %s %s\n", qPrintable(plugin.pluginId()),
                qPrintable(plugin.mimeTypes().join(QLatin1Char(','))));

  KFileItemList items;
  std::map<QUrl, int> index;
  for (int i = 3; i < argc; ++i) {
    const QUrl url = QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i]));
    items.append(KFileItem(url));
    index[url] = i - 3;
  }
  // What Dolphin enables unless the user changes it.
  const QStringList plugins = KIO::PreviewJob::defaultPlugins();
  auto* job = new KIO::PreviewJob(items, QSize(size, size), &plugins);
  job->setScaleType(KIO::PreviewJob::ScaledAndCached);
  std::map<int, QString> results;
  QObject::connect(job, &KIO::PreviewJob::gotPreview, [&](const KFileItem& item, const QPixmap& p) {
    const int n = index[item.url()];
    p.toImage().save(out_dir + QStringLiteral("/%1.png").arg(n));
    results[n] = QStringLiteral("preview %1 %2").arg(p.width()).arg(p.height());
  });
  QObject::connect(job, &KIO::PreviewJob::failed, [&](const KFileItem& item) {
    results[index[item.url()]] = QStringLiteral("failed");
  });
  QObject::connect(job, &KJob::result, &app, &QCoreApplication::quit);
  QTimer::singleShot(60'000, &app, [&] {
    std::fprintf(stderr, "kio_preview: no answer within 60 s\n");
    app.exit(2);
  });
  const int status = app.exec();
  for (int i = 0; i < argc - 3; ++i)
    std::printf("%s %s\n", argv[i + 3], results.count(i) ? qPrintable(results[i]) : "no answer");
  return status;
}
