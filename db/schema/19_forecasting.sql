-- Demand forecasting: the stored forecasts of the daily batch, and the four tables the training jobs
-- fill (the server only reads those; they are created here so that reads and tests have them).

-- The latest daily forecast per food bank, item and day. generated_at is stamped by the database.
CREATE TABLE IF NOT EXISTS forecast_daily (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  item_id BIGINT NOT NULL,
  target_date DATE NOT NULL,
  demand DOUBLE NOT NULL DEFAULT 0,
  supply DOUBLE NOT NULL DEFAULT 0,
  hunger_gap DOUBLE NOT NULL DEFAULT 0,
  shortfall_alert TINYINT NOT NULL DEFAULT 0,
  model_registry_id BIGINT NOT NULL,
  regeneration_number BIGINT NOT NULL,
  generated_at TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (id),
  KEY idx_forecast_daily_foodbank (foodbank_id, item_id, target_date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The latest monthly forecast per food bank, grain, reference and month. The batch owns only the
-- "item" grain.
CREATE TABLE IF NOT EXISTS forecast_monthly (
  id BIGINT NOT NULL AUTO_INCREMENT,
  foodbank_id BIGINT NOT NULL,
  grain VARCHAR(32) NOT NULL,
  ref_id BIGINT NOT NULL,
  target_month DATE NOT NULL,
  demand DOUBLE NOT NULL DEFAULT 0,
  supply DOUBLE NOT NULL DEFAULT 0,
  hunger_gap DOUBLE NOT NULL DEFAULT 0,
  model_registry_id BIGINT NOT NULL,
  regeneration_number BIGINT NOT NULL,
  generated_at TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (id),
  KEY idx_forecast_monthly_foodbank (foodbank_id, grain, ref_id, target_month)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Predicted macro indexes, one row per date, common to all food banks.
CREATE TABLE IF NOT EXISTS macro_predictions (
  target_date DATE NOT NULL,
  demand_weight_index DOUBLE NULL,
  supply_weight_index DOUBLE NULL,
  families_served_index DOUBLE NULL,
  volunteer_demand_index DOUBLE NULL,
  PRIMARY KEY (target_date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Actual macro indexes, one row per past date.
CREATE TABLE IF NOT EXISTS macro_history (
  target_date DATE NOT NULL,
  demand_weight_index DOUBLE NULL,
  supply_weight_index DOUBLE NULL,
  families_served_index DOUBLE NULL,
  volunteer_demand_index DOUBLE NULL,
  PRIMARY KEY (target_date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per trained model.
CREATE TABLE IF NOT EXISTS model_registry (
  id BIGINT NOT NULL AUTO_INCREMENT,
  model_tier VARCHAR(64) NOT NULL,
  training_date DATETIME(6) NOT NULL,
  holdout_mape_score DOUBLE NULL,
  promoted_to_production INT NOT NULL DEFAULT 0,
  regeneration_number BIGINT NOT NULL,
  composite_score DOUBLE NULL,
  wape_demand DOUBLE NULL,
  wape_families DOUBLE NULL,
  wape_supply DOUBLE NULL,
  wape_volunteer DOUBLE NULL,
  evaluation_weights TEXT NULL,
  PRIMARY KEY (id),
  KEY idx_model_registry_tier (model_tier, promoted_to_production, training_date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The embedding vector of an item.
CREATE TABLE IF NOT EXISTS item_pca_embeddings (
  item_id BIGINT NOT NULL,
  pca_1 DOUBLE NULL,
  pca_2 DOUBLE NULL,
  pca_3 DOUBLE NULL,
  pca_4 DOUBLE NULL,
  pca_5 DOUBLE NULL,
  pca_6 DOUBLE NULL,
  pca_7 DOUBLE NULL,
  pca_8 DOUBLE NULL,
  pca_9 DOUBLE NULL,
  pca_10 DOUBLE NULL,
  PRIMARY KEY (item_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
