#pragma once
// One listed site as the location service describes it: a plain property bag, shared by
// reference (std::shared_ptr) and never copied, so a change made through one holder is seen
// by all of them.

#include <QString>

#include <cstdint>
#include <memory>

class KelvoData final
{
public:
    KelvoData() = default;
    KelvoData(const KelvoData&) = delete;
    KelvoData& operator=(const KelvoData&) = delete;

    void setID(int16_t nID) { m_ID = nID; }
    void setLatitude(float nLatitude) { m_Latitude = nLatitude; }
    void setLongitude(float nLongitude) { m_Longitude = nLongitude; }
    void setDesc(const QString& sDesc) { m_Desc = sDesc; }
    void setTitle(const QString& sTitle) { m_Title = sTitle; }
    void setImageURL(const QString& sImageURL) { m_ImageURL = sImageURL; }
    void setTimeViewed(double t) { m_TimeViewed = t; }
    void setDistance(int16_t Distance) { m_Distance = Distance; }
    void setDevKeys(const QString& sDevKeys) { m_DevKeys = sDevKeys; }
    void setDirection(const QString& sDirection) { m_Direction = sDirection; }

    int16_t ID() const { return m_ID; }
    float Latitude() const { return m_Latitude; }
    float Longitude() const { return m_Longitude; }
    QString Desc() const { return m_Desc; }
    QString Title() const { return m_Title; }
    QString ImageURL() const { return m_ImageURL; }
    double TimeViewed() const { return m_TimeViewed; }
    int16_t Distance() const { return m_Distance; }
    QString DevKeys() const { return m_DevKeys; }
    /// The optional `direction` element as it came ("90", "90,270"); empty when absent.
    QString Direction() const { return m_Direction; }

private:
    int16_t m_ID = 0;
    float m_Latitude = 0.0f;
    float m_Longitude = 0.0f;
    QString m_Desc;
    QString m_Title;
    QString m_ImageURL;
    int16_t m_Distance = 0;
    double m_TimeViewed = 0.0; // 1899-12-30 00:00:00
    QString m_DevKeys;
    QString m_Direction;
};

using KelvoRecord = std::shared_ptr<KelvoData>;
