/*
 * Turns what the operator types and ticks into a BatchPlan, or into a sentence saying why there is
 * none. The constructor fills the fields from the options, connects them, and then brings the page
 * into step with showIdSource(), listPorts() and loadProfile(). plan() reads the fields afresh on
 * each call, passes their texts to buildPlan() and has problemText() word a refusal; the profile
 * values that loadProfile() displays take no part in it. The pool's address is held in full in
 * poolAddress_ while its field may show a redacted form, so code that connects has to read the
 * member. A pool check runs beside all this: checkPool() starts it and poolChecked() receives the
 * result by signal.
 */
#include "app/production/SetupPage.h"

#include "app/production/PortTile.h"

#include "pool/PoolCheck.h"
#include "production/BatchPlan.h"
#include "production/NameText.h"
#include "protocol/WriteInputs.h"
#include "serial/PortDiscovery.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <utility>

namespace quorvix::app {

using namespace quorvix::production;

namespace {

// A list row's text also carries a nickname and facts, so the bare port name is kept under this
// role for plan() to read back.
constexpr int kNameRole = Qt::UserRole;
// IdSource's entries.
constexpr int kFromRange = 0;
// These are positions in the combo box, so the addItem() calls in the constructor have to keep the
// same order.
constexpr int kFromPool = 1;

// The version set on the application wins; the build's macro, or the fixed text where there is no
// macro, fills in when that is empty.
QString versionText() {
    const QString version = QCoreApplication::applicationVersion();
#ifdef QUORVIX_VERSION
    return version.isEmpty() ? QStringLiteral(QUORVIX_VERSION) : version;
#else
    return version.isEmpty() ? QStringLiteral("1.0.0") : version;
#endif
}

// Matched by index to core::kFieldNames. NODE ID has to stay last, because loadProfile() treats
// the last entry as the one value a profile does not supply.
const char* const kFieldLabels[] = {"RF frequency", "Air rate", "Output power", "Serial rate",
                                    "Parity",       "NET ID",   "NODE ID"};

// The pool's address as typed in its field: an empty field is asked for in the page's words; anything
// else is read as on the command line.
std::optional<QByteArray> readTypedPoolAddress(const QString& text, QString* why) {
    if (text.isEmpty()) {
        *why = QStringLiteral("Give the pool's server: a libpq connection string or postgresql:// URI, "
                              "@FILE or env:NAME.");
        return std::nullopt;
    }
    return pool::resolvePoolAddress(text, why);
}

} // namespace

// The options give the fields their starting texts. From then on the fields are what counts, and
// options_ is read again just for what has no field here: the extra ports and the timeout of the
// command run after a unit.
SetupPage::SetupPage(const FormEnvironment& environment, const ProductionOptions& options, QWidget* parent)
    : QWidget(parent), environment_(environment), options_(options) {
    setObjectName(QStringLiteral("SetupPage"));

    profilePath_ = new QLineEdit(options_.profilePath);
    profilePath_->setObjectName(QStringLiteral("ProfilePath"));
    profilePath_->setPlaceholderText(QStringLiteral("a JSON profile or a netsetup.ini"));
    auto* profileBrowse = new QPushButton(QStringLiteral("Browse…"));
    profileBrowse->setObjectName(QStringLiteral("ProfileBrowse"));
    // In a dialog, Enter typed in a field presses an auto-default button; this keeps it from
    // opening the file chooser.
    profileBrowse->setAutoDefault(false);
    auto* profileRow = new QHBoxLayout;
    profileRow->addWidget(profilePath_, 1);
    profileRow->addWidget(profileBrowse);
    profileError_ = new QLabel;
    profileError_->setObjectName(QStringLiteral("ProfileError"));
    profileError_->setWordWrap(true);
    profileValues_ = new QGroupBox(QStringLiteral("Profile values (read-only)"));
    profileValues_->setObjectName(QStringLiteral("ProfileValues"));
    profileForm_ = new QFormLayout(profileValues_);
    for (std::size_t i = 0; i < std::size(kFieldLabels); ++i) {
        auto* value = new QLabel(QStringLiteral("-"));
        // loadProfile() finds the label again by this name, so the pattern has to be the same in
        // both places.
        value->setObjectName(QStringLiteral("ProfileValue_%1").arg(QLatin1String(core::kFieldNames[i])));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        profileForm_->addRow(QString::fromLatin1(kFieldLabels[i]), value);
    }

    portList_ = new QListWidget;
    portList_->setObjectName(QStringLiteral("PortList"));
    portList_->setAccessibleName(QStringLiteral("Ports"));

    nodeIdStart_ = new QLineEdit(options_.nodeIdStart);
    nodeIdStart_->setObjectName(QStringLiteral("NodeIdStart"));
    nodeIdStart_->setPlaceholderText(QStringLiteral("first NODE ID, hex"));
    nodeIdCount_ = new QLineEdit(options_.count);
    nodeIdCount_->setObjectName(QStringLiteral("NodeIdCount"));
    nodeIdCount_->setPlaceholderText(QStringLiteral("how many"));
    nodeIdEnd_ = new QLineEdit(options_.nodeIdEnd);
    nodeIdEnd_->setObjectName(QStringLiteral("NodeIdEnd"));
    nodeIdEnd_->setPlaceholderText(QStringLiteral("or the last NODE ID, hex"));
    rangeFields_ = new QWidget;
    rangeFields_->setObjectName(QStringLiteral("RangeFields"));
    auto* rangeRow = new QHBoxLayout(rangeFields_);
    rangeRow->setContentsMargins(0, 0, 0, 0);
    rangeRow->addWidget(nodeIdStart_, 2);
    rangeRow->addWidget(nodeIdCount_, 1);
    rangeRow->addWidget(nodeIdEnd_, 2);
    // The form's label has this container as its buddy; the proxy passes the focus on to the first
    // field, so the mnemonic ends where typing can start.
    rangeFields_->setFocusProxy(nodeIdStart_);

    idSource_ = new QComboBox;
    idSource_->setObjectName(QStringLiteral("IdSource"));
    idSource_->addItem(QStringLiteral("a range of this station's own")); // kFromRange
    idSource_->addItem(QStringLiteral("the pool the line shares"));      // kFromPool
    // An address in the options preselects the pool. The signal is not connected yet, so this does
    // not switch the visible rows; the showIdSource() call at the end of the constructor does.
    idSource_->setCurrentIndex(options_.poolUrl.isEmpty() ? kFromRange : kFromPool);
    // Has to be set before showPoolAddress(), which fills the new field from this member.
    poolAddress_ = options_.poolUrl;
    poolUrl_ = new QLineEdit;
    poolUrl_->setObjectName(QStringLiteral("PoolUrl"));
    poolUrl_->setPlaceholderText(QStringLiteral("host=db.line dbname=line user=bench2, @FILE or env:NAME"));
    showPoolAddress();
    poolName_ = new QLineEdit(options_.poolName);
    poolName_->setObjectName(QStringLiteral("PoolName"));
    poolName_->setPlaceholderText(QStringLiteral("the pool's range, when it has several"));
    poolLease_ = new QLineEdit(options_.lease);
    poolLease_->setObjectName(QStringLiteral("PoolLease"));
    poolLease_->setPlaceholderText(QStringLiteral("optional: IDs kept here while the server is away"));
    poolCheckButton_ = new QPushButton(QStringLiteral("Chec&k"));
    poolCheckButton_->setObjectName(QStringLiteral("PoolCheckButton"));
    poolCheckButton_->setAutoDefault(false);
    poolCheckResult_ = new QLabel;
    poolCheckResult_->setObjectName(QStringLiteral("PoolCheckResult"));
    poolCheckResult_->setWordWrap(true);
    poolCheckResult_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    poolFields_ = new QWidget;
    poolFields_->setObjectName(QStringLiteral("PoolFields"));
    poolFields_->setFocusProxy(poolUrl_);
    auto* poolForm = new QFormLayout(poolFields_);
    poolForm->setContentsMargins(0, 0, 0, 0);
    auto* serverRow = new QHBoxLayout;
    serverRow->addWidget(poolUrl_, 1);
    serverRow->addWidget(poolCheckButton_);
    poolForm->addRow(QStringLiteral("Ser&ver"), serverRow);
    poolForm->addRow(QStringLiteral("Range na&me"), poolName_);
    poolForm->addRow(QStringLiteral("Lease (&block of IDs)"), poolLease_);
    poolForm->addRow(QString(), poolCheckResult_);
    // Row 0 holds a layout, whose item has no widget, so its buddy is named outright; the other
    // rows use their field's widget. The last row has empty label text and therefore no label
    // item, which is why the item is tested before its widget is asked for.
    for (int row = 0; row < poolForm->rowCount(); ++row)
        if (auto* label = qobject_cast<QLabel*>(poolForm->itemAt(row, QFormLayout::LabelRole)
                                                    ? poolForm->itemAt(row, QFormLayout::LabelRole)->widget()
                                                    : nullptr))
            label->setBuddy(row == 0 ? poolUrl_ : poolForm->itemAt(row, QFormLayout::FieldRole)->widget());

    logPath_ = new QLineEdit(options_.logPath);
    logPath_->setObjectName(QStringLiteral("LogPath"));
    logPath_->setPlaceholderText(QStringLiteral("production.jsonl"));
    auto* logBrowse = new QPushButton(QStringLiteral("Browse…"));
    logBrowse->setObjectName(QStringLiteral("LogBrowse"));
    logBrowse->setAutoDefault(false);
    auto* logRow = new QHBoxLayout;
    logRow->addWidget(logPath_, 1);
    logRow->addWidget(logBrowse);

    operatorName_ = new QLineEdit(options_.operatorName);
    operatorName_->setObjectName(QStringLiteral("OperatorName"));
    station_ = new QLineEdit(options_.station);
    station_->setObjectName(QStringLiteral("StationName"));
    onUnit_ = new QLineEdit(options_.onUnit);
    onUnit_->setObjectName(QStringLiteral("OnUnitCommand"));
    onUnit_->setPlaceholderText(QStringLiteral("optional: a command run after each unit (labels, MES)"));
    passSound_ = new QCheckBox(QStringLiteral("A sound on every pass, too"));
    passSound_->setObjectName(QStringLiteral("PassSound"));
    passSound_->setChecked(options_.passSound);
    setupError_ = new QLabel;
    setupError_->setObjectName(QStringLiteral("SetupError"));
    setupError_->setWordWrap(true);
    // One palette serves both error labels, so a problem with the profile and a refused plan look
    // the same.
    QPalette warning = setupError_->palette();
    warning.setColor(QPalette::WindowText, QColor(0xc6, 0x28, 0x28));
    setupError_->setPalette(warning);
    profileError_->setPalette(warning);

    auto* form = new QFormLayout;
    // Kept as a member because showIdSource() hides and shows whole rows of this form.
    form_ = form;
    // Each mnemonic letter is used once on the page: P, O, D, N, L, E, A and R in this form, V, M,
    // B and K in the pool's fields. A new row needs a letter outside these, since a shared one
    // makes Alt plus the letter ambiguous.
    form->addRow(QStringLiteral("&Profile"), profileRow);
    form->addRow(QString(), profileError_);
    form->addRow(QStringLiteral("P&orts"), portList_);
    form->addRow(QStringLiteral("I&Ds from"), idSource_);
    form->addRow(QStringLiteral("&NODE IDs"), rangeFields_);
    form->addRow(QStringLiteral("Pool"), poolFields_);
    form->addRow(QStringLiteral("&Log file"), logRow);
    form->addRow(QStringLiteral("Op&erator"), operatorName_);
    form->addRow(QStringLiteral("St&ation"), station_);
    form->addRow(QStringLiteral("After each unit, &run"), onUnit_);
    form->addRow(QString(), passSound_);
    form->addRow(QString(), setupError_);
    // The labels' mnemonics lead to their fields.
    for (int row = 0; row < form->rowCount(); ++row) {
        // Rows added with an empty label text have no label item, so the item is tested first and
        // such rows are skipped.
        auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)
                                                ? form->itemAt(row, QFormLayout::LabelRole)->widget()
                                                : nullptr);
        if (!label)
            continue;
        QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
        QWidget* buddy = field->widget();
        // A row made of a layout, such as a path with its Browse button, has no widget of its own;
        // the first widget in the layout is the field to focus.
        if (!buddy && field->layout() && field->layout()->count() > 0)
            buddy = field->layout()->itemAt(0)->widget();
        label->setBuddy(buddy);
    }

    auto* columns = new QHBoxLayout(this);
    columns->addLayout(form, 3);
    columns->addWidget(profileValues_, 2, Qt::AlignTop);

    // Reacts when the editing ends, by Enter or by leaving the field, so the profile file is not
    // read at every keystroke.
    connect(profilePath_, &QLineEdit::editingFinished, this, &SetupPage::loadProfile);
    connect(profileBrowse, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(
            this, QStringLiteral("Profile"), QFileInfo(profilePath_->text()).absolutePath(),
            QStringLiteral("Profiles (*.json *.ini);;All files (*)"));
        if (!path.isEmpty()) {
            profilePath_->setText(path);
            // setText() does not emit editingFinished, so a path picked in the chooser has to be
            // loaded by hand.
            loadProfile();
        }
    });
    connect(logBrowse, &QPushButton::clicked, this, [this] {
        // The page does no more than name the log, and an existing file is a valid choice, so the
        // chooser is told not to ask about overwriting it.
        const QString path =
            QFileDialog::getSaveFileName(this, QStringLiteral("Production log"), logPath_->text(),
                                         QStringLiteral("Production logs (*.jsonl);;All files (*)"), nullptr,
                                         QFileDialog::DontConfirmOverwrite);
        if (!path.isEmpty())
            logPath_->setText(path);
    });
    connect(idSource_, &QComboBox::currentIndexChanged, this, &SetupPage::showIdSource);
    // textEdited comes from the user's typing but not from setText(). With textChanged, the
    // redacted text that showPoolAddress() writes into the field would replace the full address
    // here, and the password would be lost for connecting.
    connect(poolUrl_, &QLineEdit::textEdited, this, [this](const QString& text) { poolAddress_ = text; });
    connect(poolUrl_, &QLineEdit::editingFinished, this, &SetupPage::showPoolAddress);
    connect(poolCheckButton_, &QPushButton::clicked, this, &SetupPage::checkPool);
    connect(&poolCheck_, &pool::PoolCheck::finished, this, &SetupPage::poolChecked);
    // These calls set the first state of the page, which no signal has done: the rows for the
    // chosen ID source, the ports with those from the options ticked, and the values of a profile
    // already named.
    showIdSource();
    listPorts(options_.ports);
    loadProfile();
}

void SetupPage::listPorts(const QStringList& picked) {
    // Names and facts only: listing opens nothing. The facts come from the system's list and /dev/serial.
    const QList<serial::PortFacts> listed =
        environment_.systemPorts ? environment_.systemPorts() : QList<serial::PortFacts>();
    QStringList system;
    for (const serial::PortFacts& facts : listed)
        system << facts.name;
    // The picked names are merged in with the system's, so a port given in the options can be
    // offered and ticked even when the system does not list it.
    const QStringList names = serial::sortPortNames(
        serial::mergePortNames(system, environment_.extraPorts + options_.extraPorts + picked));
    // Clearing drops the ticks as well. The new ones come from picked alone, so a caller that
    // wants to keep the present choice has to pass it in.
    portList_->clear();
    for (const QString& name : names) {
        const BatchPort port = describePort(name);
        const QString facts =
            environment_.portDescription ? environment_.portDescription(name, listed) : QString();
        QString text = name;
        const QString nickname = portNickname(port);
        if (!nickname.isEmpty())
            text += QStringLiteral("   ") + nickname;
        // The row shows just the first line of the facts, to stay one line high; the tooltip below
        // gets them all.
        if (!facts.isEmpty())
            text += QStringLiteral("   ") + facts.section(QLatin1Char('\n'), 0, 0);
        // Constructed with the list as its parent, the item is appended to it and owned by it.
        auto* item = new QListWidgetItem(text, portList_);
        item->setData(kNameRole, name);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        item->setCheckState(picked.contains(name) ? Qt::Checked : Qt::Unchecked);
        QStringList tip{port.path.isEmpty() ? name : port.path};
        if (!facts.isEmpty())
            tip << facts;
        if (!port.byPath.isEmpty())
            tip << port.byPath;
        // Path, facts and by-path name can be the same text. Whole entries are compared, and the
        // facts count as one entry however many lines they have.
        tip.removeDuplicates();
        item->setToolTip(tip.join(QLatin1Char('\n')));
    }
}

// Has three outcomes: an empty path clears the panel without an error, an unreadable profile shows
// its reason beside dashes, and a good one shows its values. profileName_ is set or cleared in
// step, so it does not keep the name of an earlier profile.
void SetupPage::loadProfile() {
    const QString path = profilePath_->text().trimmed();
    auto setValues = [this](const std::optional<core::ModuleParameters>& settings) {
        for (std::size_t i = 0; i < std::size(kFieldLabels); ++i) {
            auto* value = profileValues_->findChild<QLabel*>(
                QStringLiteral("ProfileValue_%1").arg(QLatin1String(core::kFieldNames[i])));
            if (!value)
                continue;
            // Without settings every value becomes a dash. With them, the last label (index 6 of
            // the 7) gets fixed words instead of a value, because the NODE ID is different for
            // each module.
            if (!settings)
                value->setText(QStringLiteral("-"));
            else if (i + 1 == std::size(kFieldLabels))
                value->setText(QStringLiteral("each module its own, from the range"));
            else
                value->setText(core::displayText(*settings, QLatin1String(core::kFieldNames[i])));
        }
    };
    // No path yet is the normal state of a fresh page, so nothing is reported here; plan() is
    // where a missing profile is refused.
    if (path.isEmpty()) {
        profileError_->clear();
        profileName_.clear();
        setValues(std::nullopt);
        return;
    }
    QString error;
    const std::optional<BatchProfile> profile = readBatchProfile(path, &error);
    if (!profile) {
        profileError_->setText(error);
        profileName_.clear();
        setValues(std::nullopt);
        return;
    }
    profileError_->clear();
    // A profile without a name of its own goes by its file: "bench.json" gives "bench".
    profileName_ = profile->name.isEmpty() ? QFileInfo(path).completeBaseName() : profile->name;
    setValues(profile->params);
}

// Returns nothing when the set-up is refused, with the reason in *error. That pointer is written
// without a test, so it must not be null, and it is left untouched on success.
std::optional<BatchPlan> SetupPage::plan(bool resume, QString* error) const {
    // The batch's one rule book reads the fields; this page only words what it finds.
    PlanTexts texts;
    // White space around a text is dropped, and a field holding nothing else counts as not given:
    // " 12 " gives "12", while a single blank gives nothing.
    const auto given = [](const QLineEdit* edit) {
        const QString text = edit->text().trimmed();
        return text.isEmpty() ? std::nullopt : std::optional(text);
    };
    // A name of only white space is given as it is, so that the rule book calls it blank.
    const auto name = [](const QLineEdit* edit) {
        const QString text = edit->text();
        return text.isEmpty() ? std::nullopt : std::optional(isBlankName(text) ? text : text.trimmed());
    };
    texts.profilePath = given(profilePath_);
    // Ticked ports are taken in the list's order, by the name stored in the item rather than by
    // the text shown.
    for (int i = 0; i < portList_->count(); ++i) {
        const QListWidgetItem* item = portList_->item(i);
        if (item->checkState() == Qt::Checked)
            texts.ports << item->data(kNameRole).toString();
    }
    texts.logPath = given(logPath_);
    texts.operatorName = name(operatorName_);
    texts.station = name(station_);
    texts.onUnit = given(onUnit_);
    // Just the fields of the chosen source are passed on, so a text left in the hidden row can
    // neither cause a refusal nor contradict the visible ones. The resume flag belongs to a range
    // and is not used with a pool.
    if (pooled()) {
        // Read from the member, not from the field, which may show the address without its
        // password.
        texts.pool = poolAddress_.trimmed();
        texts.poolName = given(poolName_);
        texts.lease = given(poolLease_);
        // Replaces the reader of the address, so that an empty pool field is refused in this
        // page's words.
        texts.readPoolAddress = readTypedPoolAddress;
    } else {
        texts.nodeIdStart = given(nodeIdStart_);
        texts.count = given(nodeIdCount_);
        texts.nodeIdEnd = given(nodeIdEnd_);
        texts.resume = resume;
    }
    PlanOrProblem built = buildPlan(texts);
    if (const PlanProblem* problem = std::get_if<PlanProblem>(&built)) {
        *error = problemText(*problem);
        return std::nullopt;
    }
    // Taken out after the test above: with a PlanProblem inside, std::get would throw.
    BatchPlan plan = std::get<BatchPlan>(std::move(built));
    // The page has no field for this timeout, so it comes straight from the options.
    plan.onUnitTimeout = options_.onUnitTimeout;
    plan.tool = QStringLiteral("quorvix");
    plan.version = versionText();
    return plan;
}

// Words a refusal by buildPlan() in terms of this page's fields. The field picks the case, and the
// kind is looked at where one field can be refused for several reasons. What the operator entered
// is quoted from problem.text, while problem.detail holds a finished explanation.
QString SetupPage::problemText(const PlanProblem& problem) {
    switch (problem.field) {
    case PlanField::Profile:
        return problem.kind == PlanProblemKind::Missing
                   ? QStringLiteral("Choose a profile: the parameters every module gets.")
                   : QStringLiteral("The profile cannot be used: %1").arg(problem.detail);
    case PlanField::Ports:
        return problem.kind == PlanProblemKind::Twice
                   ? QStringLiteral("The port %1 is picked twice (under two names).")
                         .arg(describePort(problem.text).name)
                   : QStringLiteral("Tick at least one port to program modules on.");
    case PlanField::NodeIdStart:
        return QStringLiteral("The first NODE ID needs 1 to 12 hex digits from 000000000001 to "
                              "FFFFFFFFFFFE, not \"%1\".")
            .arg(problem.text);
    case PlanField::Count:
        // Neither given and both given get the same sentence, because the remedy is the same: fill
        // in exactly one of the two.
        if (problem.kind == PlanProblemKind::Missing || problem.kind == PlanProblemKind::BothGiven)
            return QStringLiteral("Give either how many NODE IDs the range holds or its last NODE ID.");
        // The limit is put in before the typed text, so a "%1" or "%2" that the operator typed is
        // quoted as it stands and not replaced.
        return QStringLiteral("The count needs a number from 1 to %1 (the NODE IDs left after the first), "
                              "not \"%2\".")
            .arg(problem.limit)
            .arg(problem.text);
    case PlanField::NodeIdEnd:
        return QStringLiteral("The last NODE ID needs 1 to 12 hex digits, at least the first and at most "
                              "FFFFFFFFFFFE, not \"%1\".")
            .arg(problem.text);
    case PlanField::Log:
        return QStringLiteral("Name the production log file (it is created when missing).");
    case PlanField::Operator:
    case PlanField::Station:
        // A blank name is refused for operator and station alike. The text after it concerns the
        // station, which a pool requires, whereas the operator's field may be left empty.
        if (problem.kind == PlanProblemKind::Blank)
            return QStringLiteral("The %1's name is blank: type a name, or leave the field empty.")
                .arg(problem.field == PlanField::Operator ? QStringLiteral("operator")
                                                          : QStringLiteral("station"));
        return QStringLiteral("Name the station: a pool needs the station's name, unique on the line.");
    case PlanField::Pool:
        return problem.detail;
    default:
        // The pool's range and lease, as the command line words them.
        return optionProblemText(problem);
    }
}

bool SetupPage::pooled() const {
    return idSource_->currentIndex() == kFromPool;
}

void SetupPage::showPoolAddress() {
    // The address as typed, but never its password: that stays in poolAddress_, for connecting.
    const QString address = poolAddress_.trimmed();
    // "@FILE" and "env:NAME" say where the address is kept and are not connection strings
    // themselves, so they are shown as typed and not searched for a password.
    const bool plain = !address.startsWith(QLatin1Char('@')) && !address.startsWith(QLatin1String("env:"));
    poolUrl_->setText(plain && pool::conninfoHasPassword(address.toUtf8())
                          ? pool::redactedConninfo(address.toUtf8())
                          : poolAddress_);
}

// Hiding a row hides its label too but leaves the fields' texts alone, so switching the source
// back and forth loses nothing that was typed.
void SetupPage::showIdSource() {
    const bool fromPool = pooled();
    form_->setRowVisible(rangeFields_, !fromPool);
    form_->setRowVisible(poolFields_, fromPool);
}

// Starts the check and returns; the answer arrives in poolChecked(). An address that cannot be
// read is reported right away, before the button is disabled, so the operator can correct it and
// press again.
void SetupPage::checkPool() {
    QString error;
    const std::optional<QByteArray> conninfo = readTypedPoolAddress(poolAddress_.trimmed(), &error);
    if (!conninfo) {
        poolCheckResult_->setText(error);
        return;
    }
    // Disabled until poolChecked() enables it, so a second check cannot be started from the button
    // while one is running.
    poolCheckButton_->setEnabled(false);
    // This is the resolved address, which may have come from a file or the environment with a
    // password in it, so it is redacted before it is shown.
    poolCheckResult_->setText(
        QStringLiteral("Checking the pool at %1…").arg(pool::redactedConninfo(*conninfo)));
    poolCheck_.start(*conninfo);
}

void SetupPage::poolChecked(const pool::PoolCheckResult& result) {
    poolCheckButton_->setEnabled(true);
    QStringList lines;
    // An answer and a usable pool are separate things: a server can answer and the result still
    // carry a fault. The facts are then listed first and the fault's message follows them.
    if (result.answered)
        lines = pool::poolDoctorLines(result.where, result.facts);
    if (result.fault.ok()) {
        lines << QStringLiteral("The pool at %1 can be used by %2.").arg(result.where, result.facts.user);
    } else {
        // Not every failure has advice. With it the line reads "message; advice", without it the
        // message stands alone and no stray semicolon is left.
        const QString advice = pool::poolAdvice(result.fault.failure);
        lines << (advice.isEmpty() ? result.fault.message
                                   : result.fault.message + QStringLiteral("; ") + advice);
    }
    poolCheckResult_->setText(lines.join(QLatin1Char('\n')));
    // Emitted last, so a listener finds the button enabled again and the result text in place.
    emit poolCheckFinished(result.fault.ok());
}

void SetupPage::showError(const QString& text) {
    setupError_->setText(text);
}

// Trimmed in the same way as plan() reads the field, so both give the same path.
QString SetupPage::logPath() const {
    return logPath_->text().trimmed();
}

// This choice is not carried in the plan, so it has to be asked for separately.
bool SetupPage::passSound() const {
    return passSound_->isChecked();
}

} // namespace quorvix::app
