// The pages of the configuration dialog. Each page shows plain values (see
// logic/config_pages.h) and reads them back; the dialog maps them to the
// options, so other models' option dialogs can carry the same pages.
#pragma once

#include <QWidget>
#include <array>
#include <string>

#include "control/dialogs/logic/config_pages.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class CMyHexEdit;

class CConfigFile : public QWidget {
public:
    explicit CConfigFile(QWidget* parent = nullptr);
    // Shows the values; their BufferEnd becomes the end that Default restores.
    void Load(const FilePageValues& values);
    FilePageValues Read() const;
    void OnDefault();

private:
    void Show(const FilePageValues& values);

    QCheckBox* clearFileLoad_;
    QCheckBox* checksumFileLoad_;
    QCheckBox* crcSumFileLoad_;
    QCheckBox* overSizeFileLoad_;
    CMyHexEdit* fileOffset_;
    CMyHexEdit* bufferOffset_;
    CMyHexEdit* bufferStart_;
    CMyHexEdit* bufferEnd_;
    uint64_t defaultEnd_ = 0;
};

class CConfigBuffer : public QWidget {
public:
    // compressionOption: whether the page offers "Data compression
    // transmission." (the networked units only).
    explicit CConfigBuffer(bool compressionOption = true, QWidget* parent = nullptr);
    void Load(const BufferPageValues& values);
    BufferPageValues Read() const;
    void OnDefault();

private:
    CMyHexEdit* defaultData_;
    QCheckBox* clearSelectDevice_;
    QCheckBox* compTrans_;
    QRadioButton* onlyFiles_;
    QRadioButton* withMemory_;
};

class CConfigFileType : public QWidget {
public:
    explicit CConfigFileType(QWidget* parent = nullptr);
    void Load(const FileTypePageValues& values);
    FileTypePageValues Read() const;
    void OnDefault();

private:
    std::array<QLineEdit*, config_defaults::kMaskCount> masks_{};
};

class CConfigNetwork : public QWidget {
public:
    // unitLabels: the texts of the two unit check boxes.
    CConfigNetwork(const std::array<std::string, 2>& unitLabels, QWidget* parent = nullptr);
    void Load(const UnitNetOptions& unit1, const UnitNetOptions& unit2, int32_t unitSelection);
    std::array<UnitNetTexts, 2> Texts() const;
    const UnitChoice& Units() const { return units_; }
    // Whether the unit check boxes may be changed.
    void SetSerialConfig(BOOL enable);
    BOOL SerialConfigEnable() const { return serialConfigEnable_; }

private:
    struct UnitFields {
        QCheckBox* box;
        QLineEdit* address;
        QLineEdit* port;
        QLineEdit* password;
    };
    void OnUnitClicked(int unit, bool checked);
    void ApplyUnitStates();

    std::array<UnitFields, 2> fields_{};
    UnitChoice units_;
    BOOL serialConfigEnable_ = TRUE;
};

// The USB page: which of the USB units the control works with (all, unit 0,
// unit 1) and the hidden "USB Data Segmentation" option.
class CConfigUSB : public QWidget {
public:
    // modelName names the target and the units ("Tarvel-W"); without
    // segmentationOption the page has no segmentation check box.
    CConfigUSB(const std::string& modelName, bool segmentationOption, QWidget* parent = nullptr);
    // Shows the unit choice (0 to 2) and the segmentation option; the choice
    // can be changed only when the unit choice is enabled.
    void Load(int32_t unitChoice, BOOL segmentation);
    int32_t Choice() const;  // -1 when the shown choice is none of the three
    BOOL Segmentation() const;
    // Takes effect the next time the page is loaded.
    void EnableUnitChoice(BOOL enable) { unitChoiceEnabled_ = enable; }
    BOOL UnitChoiceEnabled() const { return unitChoiceEnabled_; }

    QComboBox* UnitList() const { return units_; }
    QCheckBox* SegmentationBox() const { return segmentation_; }

private:
    QComboBox* units_;
    QCheckBox* segmentation_ = nullptr;
    BOOL unitChoiceEnabled_ = TRUE;
};
