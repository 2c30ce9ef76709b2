/*
 * Builds TopologyError values through named factories and gives each case its user-facing text; it
 * also supplies the default readBackMonitorChange body. Each factory calls the private
 * constructor, which renders the description once and keeps it for what().
 */
#include "Models/ServiceProtocols.h"

#include "Topology/ArrangementReach.h"

namespace velmora {

TopologyError::TopologyError(Case c, std::optional<int32_t> code)
    : case_(c), code_(code)
{
    // The text is rendered here and stored, so what() can hand out a pointer that stays valid as
    // long as the error object does; case_ and code_ must already be set.
    what_ = errorDescription().toStdString();
}

TopologyError TopologyError::configurationFailed(int32_t code)
{
    return TopologyError(Case::configurationFailed, code);
}

TopologyError TopologyError::cannotDisableLastPhysicalDisplay()
{
    return TopologyError(Case::cannotDisableLastPhysicalDisplay, std::nullopt);
}

TopologyError TopologyError::displayNotFound()
{
    return TopologyError(Case::displayNotFound, std::nullopt);
}

TopologyError TopologyError::rotationUnsupported()
{
    return TopologyError(Case::rotationUnsupported, std::nullopt);
}

TopologyError TopologyError::rotationOutOfReach()
{
    return TopologyError(Case::rotationOutOfReach, std::nullopt);
}

QString TopologyError::errorDescription() const
{
    switch (case_) {
    case Case::configurationFailed:
        // Only configurationFailed carries a code, so value_or(0) is a guard that its factory
        // never reaches.
        return QStringLiteral("显示器配置失败 (CGError: ") + QString::number(code_.value_or(0))
            + QStringLiteral(")。");
    case Case::cannotDisableLastPhysicalDisplay:
        return QStringLiteral("安全保护：不能禁用或断开最后一个在线物理显示器。");
    case Case::displayNotFound:
        return QStringLiteral("未找到目标显示器。");
    case Case::rotationUnsupported:
        return QStringLiteral("当前系统或显示器不支持程序化旋转。");
    case Case::rotationOutOfReach:
        // The reach limit is taken from ArrangementReach, so the message follows that limit if it
        // changes.
        return QStringLiteral("旋转后显示器排列将超出指针可及的范围") + reachLimitText() + QStringLiteral("，未旋转。");
    }
    // Reached only by a Case value outside the enumerators; it yields an empty description.
    return {};
}

QFuture<void> BrightnessControlling::readBackMonitorChange(const DisplayInfo&, const std::map<uint8_t, int64_t>&)
{
    // Without hardware reads there is nothing to read back, so the future is already finished and
    // the change is dropped.
    return QtFuture::makeReadyFuture();
}

} // namespace velmora
