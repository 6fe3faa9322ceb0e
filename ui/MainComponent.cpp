#include "MainComponent.h"

#include "BinaryData.h"

MainComponent::MainComponent()
    : background (juce::ImageCache::getFromMemory (BinaryData::background_png, BinaryData::background_pngSize))
{
    setSize (background.getWidth() / 2, background.getHeight() / 2);
}

void MainComponent::paint (juce::Graphics& g)
{
    if (background.isValid())
        g.drawImage (background, 0, 0, getWidth(), getHeight(), 0, 0, background.getWidth(), background.getHeight());
}
